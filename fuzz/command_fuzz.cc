// Command payloads on arbitrary bytes: the command decoded and its op taken, as a run request
// does; then a table script returns the text after the first NUL as its result (parsed as
// JSON when it is JSON), through the checks of a command result.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common.h"
#include "internal/services/command_op.h"
#include "json/json.h"
#include "script_vm.h"

namespace {

constexpr const char* kScript = R"js(
function ParseHandle() { return []; }
function CommandHandle(topic, id, cmd) {
  try { return JSON.parse(cmd.result); } catch (e) { return cmd.result; }
})js";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const auto [command, result] =
      fuzz::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  internal::model::Cmd cmd;
  if (!json::Unmarshal(command, cmd)) (void)internal::services::TakeOp(cmd, "dev");
  std::map<std::string, json::Value> op{{"result", json::Value(std::string(result))}};
  (void)fuzz::ScriptVm(kScript).command(logger::Context(), "dev", "cid", op, "sn");
  return 0;
}
