// The script bindings in process: binding a script, parse and onConnect results, the checks of
// mqttClient.publish, the time limit.

#include "internal/services/js_vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/services/coerce.h"
#include "internal/services/fault_guard.h"
#include "internal/services/mqtt_cli.h"
#include "internal/services/mqtt_client_driver.h"
#include "internal/services/table_client.h"
#include "jslib/vm.h"
#include "logger/logger.h"
#include "utils/uuid.h"

namespace {

using internal::services::JSvm;
using internal::services::MqttCli;
namespace model = internal::model;

// The span only views the string's storage. A temporary made from a literal lives until the end of
// the full expression, so pass the result straight into a call and do not keep it in a variable.
// The length comes from size(), so zero bytes inside the text are kept.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Binds under the table id "t1", which the expected messages below repeat. A failed binding is
// recorded and gives null, so this helper is for scripts that must bind; BindingErrors calls the
// factory itself to see the error. Pass a limit when the script loops without end.
std::unique_ptr<JSvm> Bind(const std::string& script, MqttCli* cli = nullptr,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  auto vm = JSvm::NewJsVMWithMqttClient(logger::Context(), "t1", script, cli, nullptr, {limit});
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm).value() : nullptr;
}

TEST(JSvm, BindingErrors) {
  // The third script defines its handler properly and still fails, because its publish runs while
  // the script is loaded and mqttClient does not exist at that point. Calls to mqttClient belong
  // inside a handler.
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
  // This first call sets the global to null. A lookup by name on the second call would then find
  // no function, but the handler found at binding still answers with id "b".
  ASSERT_TRUE(vm->parse(logger::Context(), "a", Bytes("")).ok());
  auto again = vm->parse(logger::Context(), "b", Bytes(""));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)[0]->ID, "b");
}

TEST(JSvm, ParseResultsAreCopiedAsJson) {
  // The payload selects the result. "boom" has no case and reaches the throw. The "buffer" case
  // checks that the payload is an indexable byte array: the word has six bytes and its first, the
  // letter b, is 98.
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
  // Undefined, NaN and null count as no data at all. A lone object, a numeric id and a fractional
  // time are data of the wrong shape. NaN deeper inside the values fails later, when the result is
  // turned into JSON. An empty array is a success.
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
    // An empty prefix marks a case that must succeed; the contents of "mixed", "buffer" and
    // "bytes" are examined after the loop.
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.payload << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
  // A null record keeps its place as an empty optional, so the indexes of the records after it do
  // not shift. The unknown key "other" in the second record does not fail the message.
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

// A result whose length is the script's word (an array told it is 1e9 long, a proxy saying so,
// nested ones adding up) fails its message before anything is allocated for it; the VM goes on.
TEST(JSvm, AHugeResultFailsItsMessageOnly) {
  // The "nested" case has two arrays of 600000 items, each under the limit of 1000000, which fail
  // because the count runs over the whole result: 1200000. The "text" case makes 70 * 1024 * 1024
  // = 73400320 characters, above the limit of 67108864.
  auto vm = Bind(R"js(function ParseHandle(topic, payload) {
    switch (payload.toString()) {
      case "length": { var a = []; a.length = 1e9; return a; }
      case "proxy": return new Proxy([], {get: function (t, k) { return k === "length" ? 4e9 : 1; }});
      case "nested": { var out = []; for (var i = 0; i < 2; i++) { var a = []; a.length = 600000; out.push({id: "x", values: {v: a}}); } return out; }
      case "text": return [{id: "x", values: {v: "y".repeat(70 * 1024 * 1024)}}];
      default: return [{id: "ok", values: {v: 1}}];
    }
  })js");
  // All four payloads go to the same VM, so each one after the first also shows that the failure
  // before it left the VM working.
  for (const char* payload : {"length", "proxy", "nested", "text"}) {
    SCOPED_TRACE(payload);
    auto r = vm->parse(logger::Context(), "t", Bytes(payload));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "数据处理脚本返回结果过大: 设备表=t1, 上限=1000000项, 67108864个字符");
  }
  auto ok = vm->parse(logger::Context(), "t", Bytes("fine"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)[0]->ID, "ok");
}

// A script that replaces Buffer.from or Buffer itself breaks nothing of the next messages: the
// payload is made with the library the VM began with.
TEST(JSvm, ReplacingBufferDoesNotBreakLaterMessages) {
  // One change leaves Buffer in place with a from that throws, the other removes the global
  // altogether. Code that looked up either name for each message would fail on one of them.
  for (const char* change :
       {"Buffer.from = function () { throw new Error('mine'); };", "Buffer = undefined;"}) {
    // The id is read before the replacement is made, so the returned id shows whether the payload
    // of that message was built correctly.
    auto vm =
        Bind(std::string("function ParseHandle(topic, payload) { var id = payload.toString(); ") +
             change + " return [{id: id}]; }");
    // The first message only installs the replacement; "b" and "c" are the ones that arrive after
    // it.
    for (const char* payload : {"a", "b", "c"}) {
      auto r = vm->parse(logger::Context(), "t", Bytes(payload));
      ASSERT_TRUE(r.ok()) << change << ": " << r.error().Text();
      EXPECT_EQ((*r)[0]->ID, payload);
    }
  }
}

TEST(JSvm, OnConnectAndState) {
  // A script without OnConnectHandle still binds, but calling onConnect then returns an error
  // rather than silently succeeding.
  auto none = Bind("function ParseHandle() { return []; }");
  EXPECT_EQ(none->onConnect(logger::Context(), nullptr, nullptr).Text(), "未配置连接初始化脚本");
  // The second call throws after it has raised the counter, which separates a failed call from a
  // lost change of _state.
  auto vm = Bind(R"js(
    function OnConnectHandle() { _state.n = (_state.n || 0) + 1; if (_state.n === 2) throw new Error("second"); }
    function ParseHandle() { return [{id: String(_state.n)}]; })js");
  // An error that tests false means success, here and in the response checks further down.
  EXPECT_FALSE(vm->onConnect(logger::Context(), nullptr, nullptr));
  auto err = vm->onConnect(logger::Context(), nullptr, nullptr);
  EXPECT_TRUE(err.Text().starts_with("连接时初始化运行错误, vmId=t1, err=Error: second"))
      << err.Text();
  // The handlers share one _state for the life of the VM: the two connect calls left n at 2, and
  // the parse handler reads it although the second call failed.
  EXPECT_EQ((*vm->parse(logger::Context(), "t", Bytes("")))[0]->ID, "2");
}

TEST(JSvm, PublishChecksInOrder) {
  // A refused publish returns its reason as a text instead of throwing, so one run can collect the
  // answers of all six calls into the values of a record.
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
  // Without a client the mqttClient object still exists inside the handler, and publish answers
  // that the client is nil.
  auto unbound = Bind(script);
  auto r = unbound->parse(logger::Context(), "t", Bytes(""));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0]->Values.at("send"), json::Value("mqttClient为nil"));
  // A client that never connected: the checks answer first, the publish itself then fails.
  auto client = sdk::conn::mq::MqttClient::New({.server = "tcp://127.0.0.1:1"}, {});
  ASSERT_TRUE(client.ok());
  // Bind gets the address of this object. It is declared before the VM so that it is destroyed
  // after it; keep that order.
  MqttCli cli(std::move(client).value());
  auto vm = Bind(script, &cli);
  r = vm->parse(logger::Context(), "t", Bytes(""));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The reference points into r, so r must not be assigned again while v is in use.
  const auto& v = (*r)[0]->Values;
  // A null topic and undefined data are reported as empty, while values of a wrong type get a
  // message of their own. A text and a plain array of numbers are both refused as data; a Buffer
  // passes the checks.
  EXPECT_EQ(v.at("nulltopic"), json::Value("发送topic不能为空"));
  EXPECT_EQ(v.at("numtopic"), json::Value("发送topic类型不正确, 只支持字符串"));
  EXPECT_EQ(v.at("nodata"), json::Value("发送内容不能为空"));
  EXPECT_EQ(v.at("text"), json::Value("发送数据类型不正确, 只支持发送字节数组"));
  EXPECT_EQ(v.at("array"), json::Value("发送数据类型不正确, 只支持发送字节数组"));
  // The reason for the failed publish comes from below the script checks, so its wording is not
  // fixed here; it only has to be a text that is not empty.
  ASSERT_TRUE(v.at("send").is_string());
  EXPECT_FALSE(v.at("send").as_string().empty());
}

TEST(JSvm, TimeLimitInterruptsAndTheVmStaysUsable) {
  // The loop sits inside a try with an empty catch. If the script could catch the interruption, it
  // would go on and return "ok"; the expected error shows that it cannot swallow the time limit.
  auto vm = Bind(R"js(function ParseHandle(t, p) {
    if (p.toString() === "spin") { try { while (true) {} } catch (e) {} }
    return [{id: "ok"}];
  })js",
                 nullptr, std::chrono::milliseconds(200));
  auto r = vm->parse(logger::Context(), "t", Bytes("spin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "脚本执行超时: 设备表=t1, 时限=200ms");
  // The same VM takes the next message, so the interruption must not carry over into later calls.
  auto next = vm->parse(logger::Context(), "t", Bytes("fine"));
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ((*next)[0]->ID, "ok");
}

// The longest of `calm`'s parse calls made one after the other while `spin`'s runaway call runs.
std::chrono::steady_clock::duration LongestCallDuring(JSvm& spin, JSvm& calm) {
  std::atomic<bool> spinning{true};
  std::thread runaway([&] {
    auto r = spin.parse(logger::Context(), "t", Bytes("spin"));
    EXPECT_FALSE(r.ok());
    spinning = false;
  });
  std::chrono::steady_clock::duration longest{};
  while (spinning) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)calm.parse(logger::Context(), "t", Bytes("fine"));
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    std::this_thread::yield();  // the runaway's first turn on a shared instance
  }
  runaway.join();
  return longest;
}

// Two tables made together, in one batch: both on the batch's one engine instance. "spin"
// runs away when its payload says so.
struct Neighbours {
  Neighbours(std::chrono::milliseconds spin_limit, std::chrono::milliseconds calm_limit) {
    const std::string script = R"js(function ParseHandle(t, p) {
      if (p.toString() === "spin") { while (true) {} }
      return [{id: "ok"}];
    })js";
    jslib::VmBatch batch;
    const jslib::VmBatch::Member member(batch);
    auto s = internal::services::NewTableVm(logger::Context(), "spin", script, nullptr, nullptr,
                                            {spin_limit}, spin_place);
    auto c = internal::services::NewTableVm(logger::Context(), "calm", script, nullptr, nullptr,
                                            {calm_limit}, calm_place);
    EXPECT_TRUE(s.ok() && c.ok());
    if (s.ok()) spin = std::move(s).value();
    if (c.ok()) calm = std::move(c).value();
  }
  bool shared() { return spin && calm && SameInstance(*spin, *calm); }

  std::shared_ptr<internal::services::ScriptPlacement> spin_place =
      std::make_shared<internal::services::ScriptPlacement>();
  std::shared_ptr<internal::services::ScriptPlacement> calm_place =
      std::make_shared<internal::services::ScriptPlacement>();
  std::unique_ptr<JSvm> spin;
  std::unique_ptr<JSvm> calm;
};

// A runaway call of one table holds its neighbour on the shared instance up until its time
// limit ends it, once: its table is quarantined, its VM made again on an instance of its own,
// and its next runaway call holds nobody up.
TEST(JSvm, ARunawayTableHoldsUpItsNeighbourOnceThenRunsApart) {
  // One limit for both: calm's call waits for the instance about as long as it may run, and
  // then either runs with its whole limit or fails as a wait; it is never the one blamed.
  Neighbours n(std::chrono::seconds(2), std::chrono::seconds(2));
  ASSERT_TRUE(n.shared());

  // Held up: some call of calm waits for most of the runaway's two seconds.
  EXPECT_GE(LongestCallDuring(*n.spin, *n.calm), std::chrono::seconds(1));
  EXPECT_TRUE(n.spin_place->quarantined);
  EXPECT_FALSE(n.calm_place->quarantined);

  // Apart: calm's calls take no longer than calls do; spin's VM has moved, calm's has not.
  EXPECT_LT(LongestCallDuring(*n.spin, *n.calm), std::chrono::seconds(1));
  EXPECT_FALSE(n.shared());
  EXPECT_FALSE(n.calm_place->quarantined);
  auto r = n.calm->parse(logger::Context(), "t", Bytes("fine"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

// A call that waits out its limit behind a neighbour's call on their shared instance fails as
// a wait; the neighbour's table is the one moved apart, never the waiting one.
TEST(JSvm, AWaitForANeighboursCallIsNotBlamed) {
  Neighbours n(std::chrono::seconds(3), std::chrono::milliseconds(500));
  ASSERT_TRUE(n.shared());
  // Some call of calm waits its whole half second behind spin's three.
  EXPECT_GE(LongestCallDuring(*n.spin, *n.calm), std::chrono::milliseconds(500));
  EXPECT_TRUE(n.spin_place->quarantined);
  EXPECT_FALSE(n.calm_place->quarantined);
}

using Op = std::map<std::string, json::Value>;

TEST(JSvm, CommandResultsAndTheirChecks) {
  // The name in cmd comes from the op's "param", so each case picks its branch by the parameter
  // name. The handler reports its arguments through JSON.stringify, which leaves out members that
  // are undefined.
  auto vm = Bind(R"js(function ParseHandle() { return []; }
  function CommandHandle(topic, id, cmd, client, serial, cid) {
    var seen = JSON.stringify({topic: topic, id: id, cmd: cmd, keys: Object.keys(cmd), serial: serial,
                               cid: cid, client: typeof client.reportCommand});
    switch (cmd.name) {
      case "seen": return {sendTopic: "t", sendData: seen, result: "r"};
      case "text": return {sendTopic: "t", sendData: "ab"};
      case "list": return {sendTopic: "t", sendData: [1, 2]};
      case "object": return {sendTopic: "t", sendData: {b: 1, a: "<"}};
      case "buffer": return {sendTopic: "t", sendData: Buffer.from([0, 255])};
      case "number": return {sendTopic: "t", sendData: 5};
      case "nothing": return;
      case "null": return null;
      case "notopic": return {sendData: "x"};
      case "numtopic": return {sendTopic: 1, sendData: "x"};
      case "nodata": return {sendTopic: "t"};
      case "nanlist": return {sendTopic: "t", sendData: [NaN]};
      case "numresult": return {sendTopic: "t", sendData: "x", result: 1};
      case "undefresult": return {sendTopic: "t", sendData: "x", result: undefined};
    }
    throw new Error("no " + cmd.name);
  })js",
                 nullptr);
  struct Case {
    const char* name;
    const char* data;   // the bytes sent; empty with an error
    const char* error;  // prefix; empty: success
  };
  const Case cases[] = {
      {"text", "ab", ""},
      {"list", "[1,2]", ""},
      {"object", R"({"a":"\u003c","b":1})", ""},
      {"buffer", "", ""},  // compared below
      {"number", "", "指令脚本返回结果不正确, 指令脚本必须返回字符串或字节数组"},
      {"nothing", "", "result.ToObject失败"},
      {"null", "", "result.ToObject失败"},
      {"notopic", "", "sendTopic返回值为nil"},
      {"numtopic", "", "sendTopic返回值不是字符串"},
      {"nodata", "", "sendData返回值为nil"},
      {"nanlist", "", "指令脚本返回数组转字节数组错误:"},
      {"numresult", "", "执行指令脚本失败,result应为字符串"},
      {"undefresult", "", "执行指令脚本失败,result应为字符串"},
      {"boom", "", "执行指令脚本失败, Error: no boom"},
  };
  for (const auto& c : cases) {
    auto r = vm->command(logger::Context(), "dev1", "c1", Op{{"param", json::Value(c.name)}}, "sn");
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->sendTopic, "t");
      // The expected data is a C string, which would end at the zero byte the Buffer begins with,
      // so that case is compared separately.
      if (std::string(c.name) != "buffer") {
        EXPECT_EQ(r->sendData, c.data) << c.name;
      }
      // None of the successful cases returns a result, and the missing key becomes an empty
      // string.
      EXPECT_EQ(r->result, "");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
  }
  // The explicit length of 2 keeps the leading zero byte; without it the expected string would be
  // empty.
  auto buffer = vm->command(logger::Context(), "d", "", Op{{"param", json::Value("buffer")}}, "");
  EXPECT_EQ(buffer->sendData, std::string("\0\xff", 2));
  // The command object has only the op's keys; "topic" is passed as it came.
  auto seen = vm->command(logger::Context(), "dev1", "c1",
                          Op{{"param", json::Value("seen")},
                             {"value", json::Value(5.0)},
                             {"topic", json::Value("cmd/x")},
                             {"other", json::Value(1)}},
                          "sn1");
  ASSERT_TRUE(seen.ok()) << seen.error().Text();
  EXPECT_EQ(seen->result, "r");
  // The script built this text itself, so it keeps the order in which the script wrote the keys.
  // "topic" arrives as the first argument and not in cmd, "other" is dropped, and 5.0 is written
  // as 5.
  EXPECT_EQ(
      seen->sendData,
      R"({"topic":"cmd/x","id":"dev1","cmd":{"name":"seen","value":5},"keys":["name","value"],)"
      R"("serial":"sn1","cid":"c1","client":"function"})");
  // Without "param" there is no name; without "topic" the topic is empty.
  auto bare = vm->command(logger::Context(), "dev1", "", Op{{"tag", json::Value("t1")}}, "");
  // The missing name shows up as "undefined" in the script's own error text, so the handler was
  // run rather than the op being refused beforehand.
  ASSERT_FALSE(bare.ok());
  EXPECT_TRUE(bare.error().Text().starts_with("执行指令脚本失败, Error: no undefined"))
      << bare.error().Text();
  auto none = Bind("function ParseHandle() { return []; }");
  EXPECT_EQ(none->command(logger::Context(), "d", "", Op{}, "").error().Text(), "未配置指令脚本");
  // The script time limit holds for command calls too.
  auto spin =
      Bind("function ParseHandle() { return []; } function CommandHandle() { while (true) {} }",
           nullptr, std::chrono::milliseconds(300));
  // A timeout in a command carries the command prefix before the message that a parse call returns
  // on its own.
  EXPECT_EQ(spin->command(logger::Context(), "d", "", Op{}, "").error().Text(),
            "执行指令脚本失败, 脚本执行超时: 设备表=t1, 时限=300ms");
}

TEST(JSvm, ResponsesEndTheWaitOfTheirSerialNumber) {
  using internal::services::TableClient;
  // The handler returns the payload text, so each response below names the serial number it
  // answers, or picks one of the failing branches.
  const std::string script = R"js(function ParseHandle() { return []; }
  function ResponseHandle(client, topic, payload) {
    var t = payload.toString();
    if (t === "number") return 5;
    if (t === "nothing") return undefined;
    if (t === "throw") throw new Error("bad answer");
    return t;
  })js";
  model::Table table;
  table.Id = "t1";
  table.Device.Settings.Javascript = script;
  auto tc = TableClient::newTableClient(logger::Context(), logger::Context(), table, {});
  ASSERT_TRUE(tc.ok()) << tc.error().Text();
  TableClient& client = **tc;
  // Two numbers are registered so that ending the wait for sn1 can be seen to leave sn2 pending.
  client.core().RegisterResponse("sn1");
  client.core().RegisterResponse("sn2");
  EXPECT_FALSE(
      client.commands().response("t1-x", "dev/resp", "other", nullptr));  // not pending: no change
  EXPECT_TRUE(client.core().ResponsePending("sn1"));
  // The handler returns "sn1", which ends that wait and no other. A repeated answer, or one for a
  // number nobody waits for, is accepted without an error.
  EXPECT_FALSE(client.commands().response("t1-x", "dev/resp", "sn1", nullptr));
  EXPECT_FALSE(client.core().ResponsePending("sn1"));
  EXPECT_FALSE(client.commands().response("t1-x", "dev/resp", "sn1", nullptr));  // a second answer
  EXPECT_TRUE(client.core().ResponsePending("sn2"));
  // A number and undefined are told apart: the first is a result that is not a string, the second
  // is no valid result at all.
  EXPECT_EQ(client.commands().response("t1-x", "r", "number", nullptr).Text(),
            "收到指令响应处理结果非字符串");
  EXPECT_EQ(client.commands().response("t1-x", "r", "nothing", nullptr).Text(),
            "收到的指令响应处理脚本返回结果无效");
  EXPECT_TRUE(client.commands()
                  .response("t1-x", "r", "throw", nullptr)
                  .Text()
                  .starts_with("Error: bad answer"));
  // The VM of a response topic is named by the table and the topic's version-3 UUID.
  EXPECT_EQ(client.commands().ResponseVmName("dev/resp"),
            "t1-798db548-296f-3b50-9279-2814d035227e");

  // The table is used again with a script that has no ResponseHandle. The client is still created;
  // the error comes only when a response arrives, and it names the VM id passed in.
  table.Device.Settings.Javascript = "function ParseHandle() { return []; }";
  auto plain = TableClient::newTableClient(logger::Context(), logger::Context(), table, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->commands().response("t1-x", "r", "sn", nullptr).Text(),
            "数据处理脚本为nil, vmId = t1-x");
}

TEST(FaultGuard, AFaultFailsTheCommandOnly) {
  using internal::services::RecoverCommand;
  logger::Config config;
  // The logger must write to standard output, because the capture below reads the logged trace
  // from there.
  config.Output = "stdout";
  logger::InitLogger(config);
  testing::internal::CaptureStdout();
  // The callback throws instead of returning an error. RecoverCommand turns the exception into a
  // failed result whose text ends with the exception's own message, "map::at".
  auto r = RecoverCommand(logger::Context(), []() -> errors::Result<json::Value> {
    throw std::out_of_range("map::at");
  });
  // The capture is ended before the first assertion that can leave the test; otherwise it would
  // stay active and swallow the output of later tests.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "执行指令: panic, map::at");
  // The error line carries the trace of the task, this test's function among its frames.
  EXPECT_NE(out.find("执行指令失败,stack="), std::string::npos) << out;
  EXPECT_NE(out.find("internal_services_test"), std::string::npos) << out;
  // A callback that returns normally has its value passed through unchanged.
  auto fine = RecoverCommand(logger::Context(),
                             []() -> errors::Result<json::Value> { return json::Value("ok"); });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, json::Value("ok"));
}

TEST(Uuid, NameBasedVersion3) {
  // An empty name is valid input. The version shows as the 3 that opens the third group, as in
  // 3991 here and 3ca4 below.
  EXPECT_EQ(utils::UuidString(utils::NewMD5(utils::kNameSpaceOID, "")),
            "596b79dc-00dd-3991-a72f-d3696c38c64f");
  const utils::Uuid dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(utils::UuidString(utils::NewMD5(dns, "python.org")),
            "6fa459ea-ee8a-3ca4-894e-db77e160355e");
}

TEST(Coerce, ByDataType) {
  using internal::services::Coerce;
  struct Case {
    std::optional<std::string> type;
    json::Value in;
    std::optional<json::Value> want;  // empty: a coercion failure
  };
  // The number types must parse the whole text, so "12a" and a leading space fail, while values
  // that are not text pass unchanged. For Boolean, 0 is false and other numbers, NaN included, are
  // true; an array passes through. An unknown or absent type leaves the value alone, which is why
  // "boolean" keeps "x" although "Boolean" rejects "yes".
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
    // The label joins type and input, since several cases share the same type; an absent type gets
    // a placeholder.
    const std::string label = c.type.value_or("<absent>") + " " + json::PrintValue(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label;
      EXPECT_EQ(json::PrintValue(*got), json::PrintValue(*c.want)) << label;
    }
  }
  // The loop checks only that a coercion fails; this fixes the wording once, including the quoted
  // input.
  EXPECT_EQ(Coerce("Boolean", json::Value("yes")).error().Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(Driver, PasswordsAreMaskedWhole) {
  using internal::services::MaskPasswords;
  // The keys differ in case and lie at different depths, one of them inside an array, and each
  // value must disappear while the unrelated n survives.
  const std::string masked = MaskPasswords(
      R"({"device":{"settings":{"password":"abc","Password":"x"}},"tables":[{"password":"q"}],"n":1})");
  EXPECT_EQ(masked.find("abc"), std::string::npos);
  // The quotes are part of the search because a single letter could also occur elsewhere in the
  // masked text.
  EXPECT_EQ(masked.find(R"("x")"), std::string::npos);
  EXPECT_EQ(masked.find(R"("q")"), std::string::npos);
  EXPECT_NE(masked.find(R"("n":1)"), std::string::npos);
  // This text breaks off inside the password, so it is not valid JSON; the part already written
  // must not appear in the output either.
  EXPECT_EQ(MaskPasswords(R"({"password":"abc)").find("abc"), std::string::npos);
}

}  // namespace
