// Script results on arbitrary bytes: a parse script returns the payload as JSON (or as text
// when it is not JSON), copied into parse records exactly as the driver copies a result, then
// checked against the debug proxy's schema.

#include <cstdint>
#include <span>

#include "internal/services/debug_proxy.h"
#include "script_vm.h"

namespace {

constexpr const char* kScript = R"js(
function ParseHandle(topic, payload) {
  var text = payload.toString();
  try { return JSON.parse(text); } catch (e) { return text; }
})js";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto records =
      fuzz::ScriptVm(kScript).parse(logger::Context(), "fuzz/topic", std::span(data, size));
  if (records.ok()) (void)internal::services::ValidDebugParseRet(*records);
  return 0;
}
