/*
 * Builds the script's props object from a message's MQTT properties, and reads properties back
 * from a JSON object with the same field names. PropsValue gathers the fields JSON can hold,
 * converts them in one step and then adds the binary correlation data to the finished script
 * value. PropsFromJson checks the fields one after another and stops at the first of a wrong type;
 * names it does not know are ignored. Neither keeps state between calls, but a field renamed in
 * one must be renamed in the other.
 */
#include "internal/services/message_props.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace internal::services {

using sdk::conn::mq::MqttProperties;

errors::Result<jslib::Value> PropsValue(jslib::Scope& scope, const MqttProperties& props) {
  json::Object out;
  if (!props.user.empty()) {
    // A name that repeats gives its values in order; the names keep the order they came in.
    std::vector<std::pair<std::string, json::Array>> names;
    // The pairs (a,1), (b,2), (a,3) become {a: ["1","3"], b: "2"}.
    for (const auto& user : props.user) {
      auto it = std::find_if(names.begin(), names.end(),
                             [&](const auto& n) { return n.first == user.first; });
      if (it == names.end()) {
        names.emplace_back(user.first, json::Array{});
        // Taken anew because emplace_back may move the vector's storage and leave `it` dangling.
        it = std::prev(names.end());
      }
      it->second.emplace_back(user.second);
    }
    json::Object user;
    for (auto& [name, values] : names) {
      if (values.size() == 1) {
        user.Set(name, std::move(values.front()));
      } else {
        user.Set(name, std::move(values));
      }
    }
    out.Set("userProperties", std::move(user));
  }
  if (props.content_type) out.Set("contentType", *props.content_type);
  if (props.payload_format) out.Set("payloadFormatIndicator", *props.payload_format);
  if (props.response_topic) out.Set("responseTopic", *props.response_topic);
  if (props.message_expiry) out.Set("messageExpiryInterval", *props.message_expiry);
  if (!props.subscription_ids.empty()) {
    json::Array ids;
    for (auto id : props.subscription_ids) ids.emplace_back(id);
    out.Set("subscriptionIdentifiers", std::move(ids));
  }
  jslib::Value value = scope.FromJson(json::Value(std::move(out)));
  // Added after the conversion because a Buffer is a script value that the JSON tree cannot carry.
  // Correlation data that is present but empty still gives a Buffer, of length 0.
  if (props.correlation_data) {
    const auto& data = *props.correlation_data;
    auto buffer = jslib::BytesToBuffer(
        scope, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                             data.size()));
    if (!buffer.ok()) return errors::Errorf("correlationData转buffer错误: %s", buffer.error());
    if (auto err = scope.Set(value, "correlationData", *buffer)) return err;
  }
  return value;
}

namespace {

errors::Result<std::uint32_t> WholeNumber(const json::Value& v, std::string_view field) {
  // The range is tested before the cast, which is undefined for a double that does not fit 32
  // bits. 3.0 passes and 3.5 does not; NaN slips past both comparisons but is refused by the floor
  // test, as it never equals itself.
  if (!v.is_number() || v.number() < 0 || v.number() > 4294967295.0 ||
      std::floor(v.number()) != v.number()) {
    return errors::Errorf("props.%s应为非负整数", field);
  }
  return static_cast<std::uint32_t>(v.number());
}

}  // namespace

errors::Result<MqttProperties> PropsFromJson(const json::Value& value) {
  MqttProperties out;
  if (value.is_null()) return out;
  if (!value.is_object()) return errors::New("props应为对象");
  const json::Object& o = value.as_object();
  auto text = [&](std::string_view field, std::optional<std::string>& to) -> errors::Error {
    const json::Value* v = o.Find(field);
    // An absent or null field leaves the property unset, whereas an empty string sets it to empty
    // text.
    if (v == nullptr || v->is_null()) return errors::Error();
    if (!v->is_string()) return errors::Errorf("props.%s应为字符串", field);
    to = v->as_string();
    return errors::Error();
  };
  if (auto err = text("contentType", out.content_type)) return err;
  if (auto err = text("responseTopic", out.response_topic)) return err;
  if (auto err = text("correlationData", out.correlation_data)) return err;
  if (const json::Value* v = o.Find("payloadFormatIndicator"); v != nullptr && !v->is_null()) {
    auto n = WholeNumber(*v, "payloadFormatIndicator");
    if (!n.ok()) return n.error();
    out.payload_format = static_cast<int>(*n);
  }
  if (const json::Value* v = o.Find("messageExpiryInterval"); v != nullptr && !v->is_null()) {
    auto n = WholeNumber(*v, "messageExpiryInterval");
    if (!n.ok()) return n.error();
    out.message_expiry = *n;
  }
  if (const json::Value* v = o.Find("subscriptionIdentifiers"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return errors::New("props.subscriptionIdentifiers应为数组");
    // A null inside the list is an error, although a null in place of the whole list counts as
    // absent.
    for (const auto& id : v->as_array()) {
      auto n = WholeNumber(id, "subscriptionIdentifiers");
      if (!n.ok()) return n.error();
      out.subscription_ids.push_back(*n);
    }
  }
  if (const json::Value* v = o.Find("userProperties"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return errors::New("props.userProperties应为对象");
    for (const auto& [name, values] : v->as_object()) {
      // Both forms flatten into pairs: {a: ["1","3"]} gives (a,1), (a,3). An empty array adds no
      // pair.
      if (values.is_string()) {
        out.user.emplace_back(name, values.as_string());
        continue;
      }
      if (!values.is_array())
        return errors::Errorf("props.userProperties.%s应为字符串或字符串数组", name);
      for (const auto& one : values.as_array()) {
        if (!one.is_string()) {
          return errors::Errorf("props.userProperties.%s应为字符串或字符串数组", name);
        }
        out.user.emplace_back(name, one.as_string());
      }
    }
  }
  return out;
}

}  // namespace internal::services
