/*
 * Turns the options object a script gives with a publish into a SendOptions. Fields are fetched
 * and checked in turn, and the first bad one ends the read with an error, so a caller gets a
 * complete set of options or none. The MQTT 5 fields are gathered into one JSON object that
 * PropsFromJson converts together.
 */
#include "internal/services/send_options.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/services/message_props.h"
#include "strfmt/printf.h"

namespace internal::services {

errors::Result<SendOptions> ReadSendOptions(jslib::Scope& scope, jslib::Value options,
                                            int protocol_version) {
  SendOptions out;
  if (!jslib::IsValid(scope, options)) return out;
  if (!scope.IsPlainObject(options)) return errors::New("发送选项应为对象");
  if (jslib::Value qos = scope.Get(options, "qos"); jslib::IsValid(scope, qos)) {
    const json::Value n = scope.Export(qos);
    // Compared before the cast to int, so that 1.5 is refused rather than cut down to 1.
    if (!n.is_number() || (n.number() != 0 && n.number() != 1 && n.number() != 2)) {
      return errors::New("发送选项qos应为0, 1或2");
    }
    out.qos = static_cast<int>(n.number());
  }
  if (jslib::Value retain = scope.Get(options, "retain"); jslib::IsValid(scope, retain)) {
    const json::Value b = scope.Export(retain);
    if (!b.is_bool()) return errors::New("发送选项retain应为布尔值");
    out.retain = b.as_bool();
  }
  // The MQTT 5 fields: read as a debug request's props are, correlationData aside (a Buffer or
  // text).
  json::Object fields;
  // The first MQTT 5 field present, in the order of the list below with correlationData last, is
  // the one the 3.1.1 error names: with contentType and correlationData both set, it names
  // contentType.
  const char* first = nullptr;
  for (const char* name :
       {"responseTopic", "userProperties", "contentType", "messageExpiryInterval"}) {
    jslib::Value v = scope.Get(options, name);
    if (!jslib::IsValid(scope, v)) continue;
    if (first == nullptr) first = name;
    fields.Set(name, scope.Export(v));
  }
  jslib::Value correlation = scope.Get(options, "correlationData");
  const bool has_correlation = jslib::IsValid(scope, correlation);
  if (has_correlation && first == nullptr) first = "correlationData";
  if (first != nullptr && protocol_version != 5) {
    return errors::Errorf("MQTT 3.1.1连接不支持发送选项%s, 需将设备表的protocolversion设为5",
                          first);
  }
  auto props = PropsFromJson(json::Value(std::move(fields)));
  if (!props.ok()) return errors::Errorf("发送选项%s", props.error());
  // Replaces the props whole, so correlation_data has to be filled in after this.
  out.props = std::move(props).value();
  if (has_correlation) {
    if (scope.IsString(correlation)) {
      out.props.correlation_data = scope.ToText(correlation);
    } else {
      auto bytes = jslib::BufferToBytes(scope, correlation);
      if (!bytes.ok()) return errors::New("发送选项correlationData应为Buffer或字符串");
      // Built from pointer and length, so zero bytes inside the Buffer are kept.
      out.props.correlation_data =
          std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  }
  return out;
}

}  // namespace internal::services
