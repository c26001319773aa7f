// HTTP-proxy requests on arbitrary bytes: the headers (before the first NUL) decoded as the
// link decodes them, the body as a debugParse and as a debugCommand request. A debugParse runs
// on the default script (the body's own script is dropped: running arbitrary code is the
// feature, not the parser), so the topic and payload reach a real parse and the result check.

#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "internal/model/debug.h"
#include "internal/services/debug_proxy.h"
#include "jslib/vm.h"
#include "json/json.h"
#include "sdk/driver/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const bool ready = [] {
    jslib::Init();
    return true;
  }();
  (void)ready;
  const auto [headers, body] =
      fuzz::SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  sdk::driver::HttpHeader header;
  (void)json::Unmarshal(headers, header);
  internal::model::DebugCommandReq command;
  (void)json::Unmarshal(body, command);
  internal::model::DebugParseReq parse;
  if (json::Unmarshal(body, parse)) return 0;
  parse.Script = "";
  auto again = json::Marshal(parse);
  if (!again.ok()) return 0;
  const json::Bytes request(again->begin(), again->end());
  (void)internal::services::debugParse(
      logger::Context(), request, internal::services::ScriptLimits{std::chrono::milliseconds(500)});
  return 0;
}
