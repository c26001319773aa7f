// The debug proxy in process: debugParse and debugCommand results, the collected script logs,
// the schema check of parse results, and the failures the user interface shows.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/services/debug_proxy.h"
#include "json/json.h"

namespace {

using internal::services::debugCommand;
using internal::services::debugParse;
using internal::services::ScriptLimits;
using internal::services::TableClient;
using internal::services::TableClientMap;
namespace model = internal::model;

// Copies the text byte for byte with no JSON check, so the Failures tests can also send malformed
// bodies such as "not json" and "[".
json::Bytes Body(const std::string& text) {
  return json::Bytes(text.begin(), text.end());
}

// Yields a JSON string literal with its surrounding quotes. If marshalling fails it yields
// nothing, which leaves a key without a value in the request built from it, and that body is no
// longer JSON.
std::string Quote(const std::string& text) {
  auto q = json::Marshal(text);
  return q.ok() ? *q : std::string();
}

// The payload goes in as a JSON string even when it is JSON text itself, so the handler gets text,
// not an object. The closing brace must stay the last character:
// PropsReachTheHandlerAsATableGivesThem inserts its extra key just before it.
std::string ParseReq(const std::string& script, const std::string& payload,
                     const std::string& topic = "dev/data") {
  return R"({"topic":)" + Quote(topic) + R"(,"payload":)" + Quote(payload) + R"(,"javascript":)" +
         Quote(script) + "}";
}

// A marshalling failure returns its error text, so a comparison with the expected JSON fails and
// shows the reason.
template <class T>
std::string Encoded(const T& v) {
  auto text = json::Marshal(v);
  return text.ok() ? *text : text.error().Text();
}

// Generous, so that slow builds (sanitizers) never reach it; runaway scripts get kShort.
const ScriptLimits kLimits{std::chrono::seconds(30)};
// The Failures cases expect this value in their messages as "时限=500ms"; change both together.
const ScriptLimits kShort{std::chrono::milliseconds(500)};

// An empty script selects the default one. The whole encoded result is compared, so the test also
// fixes the key order: the payload has values before time, the output has time before values.
TEST(DebugParse, DefaultScriptWithItsExamplePayload) {
  auto r = debugParse(
      logger::Context(),
      Body(ParseReq("", R"({"id":"node01","values":{"d1":100},"time":1697075971000})")), kLimits);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Encoded(*r),
            R"({"logs":[],"value":[{"id":"node01","time":1697075971000,"values":{"d1":100}}],)"
            R"("valueValid":{"valid":true,"desc":[]}})");
}

TEST(DebugParse, SchemaViolations) {
  // The payload text picks the returned value, so one script serves all the cases.
  const std::string script = R"js(function ParseHandle(topic, payload) {
    switch (payload.toString()) {
      case "nested": return [{id: "a", values: {ok: 1, s: "x", b: true, obj: {k: 1}}}];
      case "noid": return [{values: {a: 1}}, {id: "b", values: {a: 1}}];
      case "mixed": return [null, {id: "a", values: {n: null, l: [1]}, cid: "c"}];
      case "empty": return [];
    }
  })js";
  struct Case {
    const char* payload;
    bool valid;
    std::vector<std::string> desc;
  };
  // A value of the wrong type gives two lines, one for the type and one for oneOf, while a null
  // record or a missing id gives one. The lists must be written in sorted order, because the
  // actual lines are sorted before the comparison.
  const Case cases[] = {
      {"nested",
       false,
       {"0.values.obj: Invalid type. Expected: string, number or boolean, given: object",
        "0.values.obj: Must validate one and only one schema (oneOf)"}},
      {"noid", false, {"0: id is required"}},
      {"mixed",
       false,
       {"0: Invalid type. Expected: object, given: null",
        "1.values.l: Invalid type. Expected: string, number or boolean, given: array",
        "1.values.l: Must validate one and only one schema (oneOf)",
        "1.values.n: Invalid type. Expected: string, number or boolean, given: null",
        "1.values.n: Must validate one and only one schema (oneOf)"}},
      {"empty", true, {}},
  };
  for (const auto& c : cases) {
    auto r = debugParse(logger::Context(), Body(ParseReq(script, c.payload)), kLimits);
    // A schema violation is no failure of the call: the result is still ok, and the violations are
    // found in ValueValid.
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().Text();
    ASSERT_TRUE(r->ValueValid.has_value()) << c.payload;
    EXPECT_EQ(r->ValueValid->Valid, c.valid) << c.payload;
    // Sorting a copy leaves the result as it was returned, so the failure message below prints the
    // original order.
    auto desc = r->ValueValid->Desc;
    std::sort(desc.begin(), desc.end());
    EXPECT_EQ(desc, c.desc) << c.payload << ": " << Encoded(*r);
  }
}

TEST(DebugParse, ConsoleAndLoggerAreCollectedInOrder) {
  const std::string script = R"js(
  console.log("loaded");
  function ParseHandle(topic, payload) {
    console.log("first", 1.5, true, null, {b: 2, a: [1, "x"]});
    logger.Warn("warned");
    logger.debug("low");
    console.error("bad", undefined);
    logger.Info(topic);
    console.log("second");
    return [{id: "a", values: {v: 1}}];
  })js";
  auto r = debugParse(logger::Context(), Body(ParseReq(script, "{}")), kLimits);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> lines;
  // An RFC 3339 time: the fraction is optional, up to nine digits, and the zone is Z or an offset.
  // regex_match needs the whole string to fit.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  for (const auto& l : r->Logs) {
    lines.push_back(l.Level + " " + l.Msg);
    EXPECT_TRUE(std::regex_match(l.Time, time)) << l.Time;
  }
  // "loaded" comes first because top-level code runs before the handler. Arguments are joined by
  // spaces, null and undefined both print as <nil>, and object keys come out sorted: {b: 2, a: [1,
  // "x"]} becomes map[a:[1 x] b:2].
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO loaded", "INFO first 1.5 true <nil> map[a:[1 x] b:2]", "WARN warned",
                       "DEBUG low", "ERROR bad <nil>", "INFO dev/data", "INFO second"}));
}

// A debug run takes the message's MQTT 5 properties as the table's handler would get them;
// without them the handler's third argument is undefined, and a field of the wrong kind is
// the request's error.
TEST(DebugParse, PropsReachTheHandlerAsATableGivesThem) {
  const std::string script = R"js(
  function ParseHandle(topic, payload, props) {
    if (props === undefined) { console.log("none"); return []; }
    var c = props.correlationData;
    console.log(JSON.stringify(props.userProperties), props.contentType,
                props.messageExpiryInterval, Buffer.isBuffer(c), c.toString("hex"));
    return [];
  })js";
  // Inserts the key before the body's closing brace. Empty text leaves props out altogether, while
  // "null" sends an explicit null; the loop below expects the same outcome from both.
  auto with = [&](const std::string& props) {
    std::string body = ParseReq(script, "{}");
    if (!props.empty()) body.insert(body.size() - 1, R"(,"props":)" + props);
    return debugParse(logger::Context(), Body(body), kLimits);
  };
  auto r = with(R"({"userProperties":{"a":["1","2"],"b":"x"},"contentType":"text/plain",)"
                R"("messageExpiryInterval":30,"correlationData":"sn-1"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Logs.size(), 1u);
  // The correlation data reaches the script as a Buffer, not a string: "sn-1" is the bytes 73 6e
  // 2d 31, hence the hex text at the end. A repeated user property stays an array, a single one a
  // plain string.
  EXPECT_EQ(r->Logs[0].Msg, R"({"a":["1","2"],"b":"x"} text/plain 30 true 736e2d31)");
  for (const char* none : {"", "null"}) {
    r = with(none);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->Logs.size(), 1u);
    EXPECT_EQ(r->Logs[0].Msg, "none");
  }
  r = with(R"({"contentType":5})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "执行解析函数失败:props.contentType应为字符串");
}

TEST(DebugParse, Failures) {
  struct Case {
    std::string body;
    const char* error;  // prefix
  };
  // Only prefixes are compared, since engine text may follow. The two endless loops differ in
  // where they run: inside the handler the timeout is an execution error, at top level it is a
  // script content error, so the limit covers loading as well.
  const Case cases[] = {
      {"not json", "解析请求内容失败"},
      {ParseReq("function ParseHandle( {", ""), "脚本内容错误,请检查,SyntaxError"},
      {ParseReq("var x = 1;", ""), "未找到数据处理函数 ParseHandle"},
      {ParseReq("function ParseHandle() { console.info('x'); return []; }", ""),
       "执行解析函数失败:TypeError: console.info is not a function"},
      {ParseReq("function ParseHandle() { return 5; }", ""),
       "执行解析函数失败:数据处理脚本返回结果不正确"},
      {ParseReq("function ParseHandle() { mqttClient.publish('a', Buffer.from([1])); }", ""),
       "执行解析函数失败:ReferenceError: mqttClient is not defined"},
      {ParseReq("function ParseHandle() { while (true) {} }", ""),
       "执行解析函数失败:脚本执行超时: 时限=500ms"},
      {ParseReq("while (true) {}", ""), "脚本内容错误,请检查,脚本执行超时: 时限=500ms"},
  };
  for (const auto& c : cases) {
    // The search works on the encoded body because JSON quoting leaves "while (true)" unchanged. A
    // new endless script must contain this exact text, or it runs for the full 30 seconds of
    // kLimits.
    const bool runaway = c.body.find("while (true)") != std::string::npos;
    auto r = debugParse(logger::Context(), Body(c.body), runaway ? kShort : kLimits);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
}

TEST(DebugParse, ConcurrentRequestsKeepTheirOwnLines) {
  // A failed ASSERT here only returns from the lambda, leaving its list short; the size checks
  // after the joins then stop the test before it indexes the lists.
  auto run = [](const std::string& name, std::vector<std::string>* msgs) {
    const std::string script =
        "function ParseHandle() { for (var i = 0; i < 200; i++) console.log('" + name +
        "', i); return []; }";
    auto r = debugParse(logger::Context(), Body(ParseReq(script, "")), kLimits);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    for (const auto& l : r->Logs) msgs->push_back(l.Msg);
  };
  // One list per thread, read only after both joins, so no lock is needed. Lines leaking between
  // the two runs would show up as a wrong count, a wrong name or a gap in the numbers.
  std::vector<std::string> a, b;
  std::thread ta(run, "a", &a), tb(run, "b", &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), 200u);
  ASSERT_EQ(b.size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(a[i], "a " + std::to_string(i));
    EXPECT_EQ(b[i], "b " + std::to_string(i));
  }
}

class DebugCommand : public ::testing::Test {
 protected:
  // Builds one table, t1, with one device, dev1, whose custom id c1 is what a command handler gets
  // as cid. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    model::Table table;
    table.Id = "t1";
    table.Device.Settings.Javascript = "function ParseHandle() { return []; }";
    model::Device dev;
    dev.Id = "dev1";
    dev.TableId = "t1";
    dev.Config.Settings.CustomId = "c1";
    table.Devices.push_back(dev);
    auto tc = TableClient::newTableClient(logger::Context(), logger::Context(), table, {});
    ASSERT_TRUE(tc.ok()) << tc.error().Text();
    clients_["t1"] = std::move(tc).value();
  }
  // The command is inserted as raw JSON and must be a valid value by itself; only the script is
  // quoted.
  static std::string Req(const std::string& script, const std::string& command) {
    return R"({"command":)" + command + R"(,"javascript":)" + Quote(script) + "}";
  }
  TableClientMap clients_;
};

TEST_F(DebugCommand, DefaultScriptForARunningDevice) {
  auto r = debugCommand(
      logger::Context(),
      Body(Req(
          "",
          R"({"table":"t1","tableData":"dev1","ops":[{"param":"speed","topic":"dev/cmd"}],"params":{"speed":5}})")),
      clients_, kLimits);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The op's param names the entry of params that supplies its value: "speed" finds 5, so the
  // script gets {"name":"speed","value":5}. sendData is JSON text held in a string, hence the
  // escaped quotes.
  EXPECT_EQ(Encoded(r->Value), R"({"sendData":"[{\"abc\":5}]","sendTopic":"dev/cmd"})");
  ASSERT_EQ(r->Logs.size(), 2u);
  EXPECT_EQ(r->Logs[0].Msg, R"(topic: dev/cmd id: dev1 op: {"name":"speed","value":5})");
  EXPECT_EQ(r->Logs[1].Msg, R"(sendData: [{"abc":5}])");
}

TEST_F(DebugCommand, HandlerArgumentsAndBufferData) {
  // The command names no table, so the device is found by tableData alone. typeof is needed for
  // mqttClient, because reading an undefined name directly would throw.
  const std::string script = R"js(function ParseHandle() { return []; }
  function CommandHandle(topic, id, cmd, client, serial, cid) {
    console.log(id, cid, serial === "", client === null, typeof mqttClient);
    return {sendTopic: "t/" + id, sendData: Buffer.from("ab"), result: "ignored"};
  })js";
  auto r = debugCommand(logger::Context(),
                        Body(Req(script, R"({"tableData":"dev1","ops":[{"param":"p"}]})")),
                        clients_, kLimits);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The time differs from run to run, so it is taken from the result itself. The Buffer comes back
  // as the text "ab", and the handler's result field is not part of the output.
  EXPECT_EQ(Encoded(*r), R"({"logs":[{"level":"INFO","time":")" + r->Logs[0].Time +
                             R"(","msg":"dev1 c1 true true undefined"}],)"
                             R"("value":{"sendData":"ab","sendTopic":"t/dev1"}})");
}

TEST_F(DebugCommand, Failures) {
  const std::string handler = "function CommandHandle() { throw new Error('nope'); }";
  struct Case {
    std::string body;
    const char* error;  // prefix
  };
  // With an empty script the default handler exists, so those cases fail on the command's own
  // content. One op without param is enough to refuse the command, even when another op has it.
  const Case cases[] = {
      {"[", "解析请求内容失败"},
      {Req("var x;", R"({"tableData":"dev1","ops":[{"param":"p"}]})"),
       "未找到数据处理函数 CommandHandle"},
      {Req("", R"({"tableData":"dev1"})"), "下发指令: op类型错误: dev1"},
      {Req("", R"({"tableData":"dev1","ops":[{"topic":"a"},{"param":"p"}]})"),
       "下发指令: command未包含ops: dev1"},
      {Req("", R"({"tableData":"ghost","ops":[{"param":"p"}]})"), "下发指令: 设备不存在: ghost"},
      {Req(handler, R"({"tableData":"dev1","ops":[{"param":"p"}]})"),
       "执行指令脚本失败, 执行指令脚本失败, Error: nope"},
  };
  for (const auto& c : cases) {
    auto r = debugCommand(logger::Context(), Body(c.body), clients_, kLimits);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  // The same device is known in the fixture's clients; with an empty map it is not found, which
  // shows that the lookup uses only the clients passed in.
  auto none =
      debugCommand(logger::Context(),
                   Body(Req("", R"({"tableData":"dev1","ops":[{"param":"p"}]})")), {}, kLimits);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "下发指令: 设备不存在: dev1");
}

}  // namespace
