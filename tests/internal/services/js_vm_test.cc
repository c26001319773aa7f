// The script bindings in process: binding a script, parse and onConnect results, the checks of
// mqttClient.publish, the time limit.

#include "internal/services/js_vm.h"

#include <gtest/gtest.h>

#include "internal/services/coerce.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/mqtt_client_driver.h"

namespace {

using internal::services::JSvm;
using internal::services::MqttCli;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<JSvm> Bind(const std::string& script, MqttCli* cli = nullptr,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  auto vm = JSvm::NewJsVMWithMqttClient(logger::Context(), "t1", script, cli, nullptr, {limit});
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

TEST(JSvm, BindingErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"var x = 1;", "设备表=t1未找到数据处理函数 ParseHandle"},
      {"function ParseHandle( {", "脚本内容错误,请检查,SyntaxError"},
      {"mqttClient.publish('a', Buffer.from([1])); function ParseHandle() {}",
       "脚本内容错误,请检查,ReferenceError: mqttClient is not defined"},
  };
  for (const auto& [script, want] : cases) {
    auto vm = JSvm::NewModelJsVM(logger::Context(), "t1", script);
    ASSERT_FALSE(vm.ok()) << script;
    EXPECT_TRUE(vm.error().Text().starts_with(want)) << vm.error().Text();
  }
  // Handlers are looked up once: replacing the global later changes nothing.
  auto vm = Bind("function ParseHandle(t, p) { ParseHandle = null; return [{id: t}]; }");
  ASSERT_TRUE(vm->parse(logger::Context(), "a", Bytes("")).ok());
  auto again = vm->parse(logger::Context(), "b", Bytes(""));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)[0]->ID, "b");
}

TEST(JSvm, ParseResultsAreCopiedAsJson) {
  auto vm = Bind(R"js(function ParseHandle(topic, payload) {
    var t = payload.toString();
    switch (t) {
      case "undef": return undefined;
      case "nan": return NaN;
      case "null": return null;
      case "object": return {id: "a"};
      case "numid": return [{id: 5}];
      case "fraction": return [{id: "a", time: 1.5}];
      case "empty": return [];
      case "nanvalue": return [{id: "a", values: {x: NaN}}];
      case "bytes": return [{id: "a", values: {b: new Uint8Array([1, 2]).buffer}}];
      case "mixed": return [null, {id: "a", cid: "c", time: 7, values: {x: 1, y: "s", z: [1, {k: true}]}, other: 1}];
      case "buffer": return [{id: payload.length === 6 && payload[0] === 98 ? "buf" : "no"}];
    }
    throw new Error("unknown " + t);
  })js");
  struct Case {
    const char* payload;
    const char* error;  // prefix; empty: success
  };
  const Case cases[] = {
      {"undef", "数据处理脚本未返回有效数据, data = undef, result = <nil>"},
      {"nan", "数据处理脚本未返回有效数据, data = nan, result = NaN"},
      {"null", "数据处理脚本未返回有效数据, data = null"},
      {"object", "数据处理脚本返回结果不正确, object, "},
      {"numid", "数据处理脚本返回结果不正确, numid, "},
      {"fraction", "数据处理脚本返回结果不正确, fraction, "},
      {"boom", "Error: unknown boom"},
      {"empty", ""},
      {"nanvalue", "数据处理脚本返回结果不正确, nanvalue, unable to marshal src"},
      {"bytes", ""},
      {"mixed", ""},
      {"buffer", ""},
  };
  for (const auto& c : cases) {
    auto r = vm->parse(logger::Context(), "topic", Bytes(c.payload));
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.payload << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
  auto mixed = vm->parse(logger::Context(), "topic", Bytes("mixed"));
  ASSERT_TRUE(mixed.ok());
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_FALSE((*mixed)[0].has_value());
  const auto& rec = *(*mixed)[1];
  EXPECT_EQ(rec.CID, "c");
  EXPECT_EQ(rec.Time, 7);
  EXPECT_EQ(rec.Values.at("x").kind(), json::Value::Kind::kDouble);  // numbers as 64-bit floats
  EXPECT_EQ(json::PrintValue(rec.Values.at("z")), "[1 map[k:true]]");
  EXPECT_EQ((*vm->parse(logger::Context(), "t", Bytes("buffer")))[0]->ID, "buf");
  // Bytes travel as their JSON form, a Base64 text.
  EXPECT_EQ((*vm->parse(logger::Context(), "t", Bytes("bytes")))[0]->Values.at("b"),
            json::Value("AQI="));
}

TEST(JSvm, OnConnectAndState) {
  auto none = Bind("function ParseHandle() { return []; }");
  EXPECT_EQ(none->onConnect(logger::Context(), nullptr, nullptr).Text(), "未配置连接初始化脚本");
  auto vm = Bind(R"js(
    function OnConnectHandle() { _state.n = (_state.n || 0) + 1; if (_state.n === 2) throw new Error("second"); }
    function ParseHandle() { return [{id: String(_state.n)}]; })js");
  EXPECT_FALSE(vm->onConnect(logger::Context(), nullptr, nullptr));
  auto err = vm->onConnect(logger::Context(), nullptr, nullptr);
  EXPECT_TRUE(err.Text().starts_with("连接时初始化运行错误, vmId=t1, err=Error: second"))
      << err.Text();
  EXPECT_EQ((*vm->parse(logger::Context(), "t", Bytes("")))[0]->ID, "2");
}

TEST(JSvm, PublishChecksInOrder) {
  const char* script = R"js(function ParseHandle(topic, payload) {
    var r = {};
    r.nulltopic = mqttClient.publish(null, Buffer.from([1]));
    r.numtopic = mqttClient.publish(5, Buffer.from([1]));
    r.nodata = mqttClient.publish("a", undefined);
    r.text = mqttClient.publish("a", "text");
    r.array = mqttClient.publish("a", [1, 2]);
    r.send = mqttClient.publish("a", Buffer.from([1, 2]));
    return [{id: "x", values: r}];
  })js";
  auto unbound = Bind(script);
  auto r = unbound->parse(logger::Context(), "t", Bytes(""));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->Values.at("send"), json::Value("mqttClient为nil"));
  // A client that never connected: the checks answer first, the publish itself then fails.
  auto client = sdk::conn::mq::MqttClient::New({.server = "tcp://127.0.0.1:1"}, {});
  ASSERT_TRUE(client.ok());
  MqttCli cli(std::move(client).value());
  auto vm = Bind(script, &cli);
  r = vm->parse(logger::Context(), "t", Bytes(""));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& v = (*r)[0]->Values;
  EXPECT_EQ(v.at("nulltopic"), json::Value("发送topic不能为空"));
  EXPECT_EQ(v.at("numtopic"), json::Value("发送topic类型不正确, 只支持字符串"));
  EXPECT_EQ(v.at("nodata"), json::Value("发送内容不能为空"));
  EXPECT_EQ(v.at("text"), json::Value("发送数据类型不正确, 只支持发送字节数组"));
  EXPECT_EQ(v.at("array"), json::Value("发送数据类型不正确, 只支持发送字节数组"));
  ASSERT_TRUE(v.at("send").is_string());
  EXPECT_FALSE(v.at("send").as_string().empty());
}

TEST(JSvm, TimeLimitInterruptsAndTheVmStaysUsable) {
  auto vm = Bind(R"js(function ParseHandle(t, p) {
    if (p.toString() === "spin") { try { while (true) {} } catch (e) {} }
    return [{id: "ok"}];
  })js",
                 nullptr, std::chrono::milliseconds(200));
  auto r = vm->parse(logger::Context(), "t", Bytes("spin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "脚本执行超时: 设备表=t1, 时限=200ms");
  auto next = vm->parse(logger::Context(), "t", Bytes("fine"));
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ((*next)[0]->ID, "ok");
}

TEST(Coerce, ByDataType) {
  using internal::services::Coerce;
  struct Case {
    std::optional<std::string> type;
    json::Value in;
    std::optional<json::Value> want;  // empty: a coercion failure
  };
  const Case cases[] = {
      {"number", json::Value("12.5"), json::Value(12.5)},
      {"Float", json::Value("-1e3"), json::Value(-1000.0)},
      {"Word", json::Value("+Inf"), json::Value(HUGE_VAL)},
      {"number", json::Value("12a"), std::nullopt},
      {"number", json::Value(" 1"), std::nullopt},
      {"number", json::Value(true), json::Value(true)},
      {"number", json::Value(3.0), json::Value(3.0)},
      {"Boolean", json::Value("T"), json::Value(true)},
      {"Boolean", json::Value("False"), json::Value(false)},
      {"Boolean", json::Value("yes"), std::nullopt},
      {"Boolean", json::Value(2.0), json::Value(true)},
      {"Boolean", json::Value(0.0), json::Value(false)},
      {"Boolean", json::Value(std::nan("")), json::Value(true)},
      {"Boolean", json::Value(json::Array{}), json::Value(json::Array{})},
      {"boolean", json::Value("x"), json::Value("x")},  // exact, case-sensitive names
      {"string", json::Value("1"), json::Value("1")},
      {std::nullopt, json::Value("1"), json::Value("1")},
  };
  for (const auto& c : cases) {
    auto got = Coerce(c.type, c.in);
    const std::string label = c.type.value_or("<absent>") + " " + json::PrintValue(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label;
      EXPECT_EQ(json::PrintValue(*got), json::PrintValue(*c.want)) << label;
    }
  }
  EXPECT_EQ(Coerce("Boolean", json::Value("yes")).error().Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(Driver, PasswordsAreMaskedWhole) {
  using internal::services::MaskPasswords;
  const std::string masked = MaskPasswords(
      R"({"device":{"settings":{"password":"abc","Password":"x"}},"tables":[{"password":"q"}],"n":1})");
  EXPECT_EQ(masked.find("abc"), std::string::npos);
  EXPECT_EQ(masked.find(R"("x")"), std::string::npos);
  EXPECT_EQ(masked.find(R"("q")"), std::string::npos);
  EXPECT_NE(masked.find(R"("n":1)"), std::string::npos);
  EXPECT_EQ(MaskPasswords(R"({"password":"abc)").find("abc"), std::string::npos);
}

}  // namespace
