/*
 * Drives the logger through InitLogger and reads back what it wrote, as JSON or as key=value text.
 * Tests that need records call Init first, which points the logger at a file in the fixture's temp
 * dir; Lines, Record and Keys then read that file from its start. The logger is process-wide
 * state, so each test that writes installs its own configuration. The tests without the fixture
 * cover stdout, stderr and the exit of Fatalf.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "fixtures/temp_dir.h"
#include "json/json.h"
#include "logger/context_values.h"

namespace logger {
namespace {

// Installs a logger that writes to a file in a temp dir and reads back its records.
class LoggerTest : public ::testing::Test {
 protected:
  // A second call within a test keeps the file's earlier records: after two Init calls the new
  // record is found at Lines()[1].
  void Init(const std::string& format, LogLevel level, Syslog syslog = {}) {
    Config c;
    c.Level = level;
    c.Format = format;
    c.Output = "file";
    c.OutputFile = dir_.File("out.log");
    c.Syslog = std::move(syslog);
    InitLogger(c);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string all = dir_.Read("out.log");
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      // On a last line without a break, nl is npos and the count becomes huge, but substr stops at
      // the end of the text. A final line break adds no empty line, because the loop ends once
      // start reaches the size.
      out.push_back(all.substr(start, nl - start));
      start = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  json::Value Record(size_t i) {
    auto lines = Lines();
    // The expectation does not stop the function; at() does, by throwing when the record is
    // absent, so a short file fails the test instead of reading past the vector.
    EXPECT_GT(lines.size(), i);
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(lines.at(i), v)) << lines.at(i);
    return v;
  }
  // The keys of a JSON record in order, from its text.
  static std::vector<std::string> Keys(const std::string& line) {
    auto doc = json::Parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->as_object()) keys.push_back(k);
    return keys;
  }

  fixtures::TempDir dir_;
};

TEST_F(LoggerTest, LevelMapping) {
  struct Case {
    LogLevel level;
    Severity want;
  };
  // Panic and fatal share the error severity, and numbers outside the named levels fall back to
  // info.
  const Case cases[] = {{PanicLevel, Severity::kError}, {FatalLevel, Severity::kError},
                        {ErrorLevel, Severity::kError}, {WarnLevel, Severity::kWarn},
                        {InfoLevel, Severity::kInfo},   {DebugLevel, Severity::kDebug},
                        {LogLevel(6), Severity::kInfo}, {LogLevel(100), Severity::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.level), c.want) << c.level;
}

TEST_F(LoggerTest, JsonRecordWithContextFieldsInOrder) {
  Init("json", InfoLevel, Syslog{"p1-s1-d1", "p1"});
  Context ctx = NewGroupContext(NewTDMContext(Context(), "t1", "d1", "执行指令"), "g1");
  ctx = NewErrorContext(ctx, NewErrorFocusNotice("check <it>", errors::New("boom \"x\"")));
  WithContext(ctx).Errorf("写数据点: %s", "失败");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The order is fixed by the logger, not by the order of setting: tableData was set before the
  // suggestion and focus yet follows them, and projectId, taken from the Syslog, stands between
  // module and table.
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"time", "level", "msg", "logType", "service",
                                                      "module", "projectId", "table", "group",
                                                      "suggest", "focus", "tableData", "detail"}));
  auto r = Record(0).as_object();
  EXPECT_EQ(r.Find("level")->as_string(), "ERROR");
  EXPECT_EQ(r.Find("msg")->as_string(), "写数据点: 失败");
  EXPECT_EQ(r.Find("logType")->as_string(), "__syslog__");
  EXPECT_EQ(r.Find("service")->as_string(), "p1-s1-d1");
  EXPECT_EQ(r.Find("projectId")->as_string(), "p1");
  // JSON numbers are compared as doubles here; 1 is the focus that NewErrorFocusNotice put into
  // the context.
  EXPECT_EQ(r.Find("focus")->as_double(), 1);
  EXPECT_EQ(r.Find("detail")->as_string(), "boom \"x\"");
  // Log records are not HTML-escaped.
  EXPECT_NE(lines[0].find("check <it>"), std::string::npos);
  // RFC 3339 with nanoseconds, no trailing zeros.
  std::string t = r.Find("time")->as_string();
  EXPECT_EQ(t[10], 'T');
  EXPECT_NE(t.find_last_of("Z+-"), std::string::npos);
}

TEST_F(LoggerTest, EmptyContextStillNamesTheService) {
  Init("json", InfoLevel, Syslog{"p1-s1-d1", "p1"});
  WithContext(Context()).Infof("x");
  EXPECT_EQ(Keys(Lines()[0]),
            (std::vector<std::string>{"time", "level", "msg", "logType", "service", "projectId"}));
  Init("json", InfoLevel);  // no Syslog: no fields at all
  WithContext(Context()).Infof("y");
  EXPECT_EQ(Keys(Lines()[1]), (std::vector<std::string>{"time", "level", "msg"}));
}

TEST_F(LoggerTest, ContextServiceAndProjectOverrideTheSyslog) {
  Init("json", InfoLevel, Syslog{"svc", "proj"});
  Context ctx =
      NewProjectContext(Context().WithValue(ContextKey::kService, std::string("other")), "p9");
  WithContext(ctx).Infof("x");
  auto r = Record(0).as_object();
  EXPECT_EQ(r.Find("service")->as_string(), "other");
  EXPECT_EQ(r.Find("projectId")->as_string(), "p9");
}

TEST_F(LoggerTest, FocusZeroAndWrappedLogErrorsAreNotWritten) {
  Init("json", InfoLevel);
  WithContext(NewFocusContext(Context(), 0)).Infof("a");
  WithContext(NewErrorContext(Context(),
                              errors::Errorf("w: %w", NewErrorFocusNotice("s", errors::New("e")))))
      .Infof("b");
  // A focus of 0 is the same as no focus, so the key is left out rather than written as 0.
  EXPECT_EQ(Keys(Lines()[0]), (std::vector<std::string>{"time", "level", "msg"}));
  EXPECT_EQ(Keys(Lines()[1]), (std::vector<std::string>{"time", "level", "msg", "detail"}));
}

TEST_F(LoggerTest, LevelChangesReachDerivedLoggers) {
  Init("json", InfoLevel);
  // Derived while the level is info and never rebuilt, so the later SetLevel calls show that the
  // level is looked up at each call, not copied into the logger.
  Logger derived = WithField("k", "v");
  derived.Debugf("hidden");
  EXPECT_FALSE(IsLevelEnabled(DebugLevel));
  SetLevel(DebugLevel);
  EXPECT_TRUE(derived.IsLevelEnabled(DebugLevel));
  derived.Debugf("shown");
  SetLevel(ErrorLevel);
  derived.Warnf("hidden");
  derived.Errorf("err");
  auto lines = Lines();
  // Of the four records, the debug one at info level and the warning at error level are dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"shown\",\"k\":\"v\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"level\":\"ERROR\""), std::string::npos);
}

TEST_F(LoggerTest, LnFormsAndDataFields) {
  Init("json", DebugLevel);
  Default().Debugln("a", 1);
  // x is set before s, but the nested data object is written with sorted keys, whereas the
  // WithField pairs below keep their call order.
  json::Object data{{"x", 1.5}, {"s", "t"}};
  NewDataContext(Context(), json::Value(data)).Infof("with data");
  WithField("n", 3, "ok", true, "f", 0.5, "e", errors::New("bad")).Warnln("w");
  auto r0 = Record(0).as_object();
  EXPECT_EQ(r0.Find("msg")->as_string(), "a 1");
  EXPECT_EQ(r0.Find("level")->as_string(), "DEBUG");
  EXPECT_NE(Lines()[1].find(R"("data":{"s":"t","x":1.5})"), std::string::npos);
  EXPECT_NE(Lines()[2].find(R"("n":3,"ok":true,"f":0.5,"e":"bad")"), std::string::npos);
}

// A value of megabytes (a payload, a script result) is cut in the line, with its size; so is a
// field; the rest of the line is whole.
TEST_F(LoggerTest, HugeValuesAreCut) {
  Init("json", DebugLevel);
  // 50 << 20 is 52428800, the size named in the cut marks below.
  const std::string huge(50 << 20, 'x');
  // With a limit of 1024, é takes 2 bytes and the y run 1021, so ü fills bytes 1023 and 1024
  // counted from 0, and the total is 1025. A cut at 1024 would split ü, so the text must end one
  // byte earlier, at 1023.
  const std::string wide = "é" + std::string(Logger::kValueLimit - 3, 'y') + "ü";  // ü straddles
  Default().Errorf("解析失败: data=%s, n=%d, w=%s", huge, 7, wide);
  WithContext(NewErrorContext(Context(), errors::New(huge))).Infoln("a", huge);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 4096u);
  EXPECT_EQ(Record(0).as_object().Find("msg")->as_string(),
            "解析失败: data=" + std::string(1024, 'x') + "…(52428800 bytes), n=7, w=" +
                wide.substr(0, Logger::kValueLimit - 1) + "…(1025 bytes)");
  // The bound is wider here because the detail field keeps 4096 bytes, while a message argument
  // keeps 1024.
  EXPECT_LT(lines[1].size(), 8192u);
  const auto r1 = Record(1).as_object();
  EXPECT_EQ(r1.Find("msg")->as_string(), "a " + std::string(1024, 'x') + "…(52428800 bytes)");
  EXPECT_EQ(r1.Find("detail")->as_string(), std::string(4096, 'x') + "…(52428800 bytes)");
}

TEST_F(LoggerTest, TextForm) {
  Init("JSON", InfoLevel, Syslog{"p-s-d", "p"});  // only "json" gives JSON
  WithContext(NewModuleContext(Context(), "启动驱动")).Infof("hello world");
  // Quotes appear just where the bare value would be ambiguous: around an empty value and around
  // one with an equals sign. The word plain stays bare.
  WithField("empty", "", "eq", "a=b").Warnf("plain");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("time=", 0), 0u);
  EXPECT_NE(lines[0].find(" level=INFO msg=\"hello world\" logType=__syslog__ service=p-s-d "
                          "module=启动驱动 projectId=p"),
            std::string::npos)
      << lines[0];
  // No Syslog fields stand between msg and empty, since this logger came from WithField and not
  // from WithContext.
  EXPECT_NE(lines[1].find("msg=plain empty=\"\" eq=\"a=b\""), std::string::npos) << lines[1];
}

TEST_F(LoggerTest, OtherComponentsPlainOutputBecomesInfoRecords) {
  Init("json", InfoLevel);
  // The call goes to spdlog's own default logger, so InitLogger has to replace that one too for
  // the record to reach the file.
  spdlog::info("from {}", "elsewhere");
  auto r = Record(0).as_object();
  EXPECT_EQ(r.Find("level")->as_string(), "INFO");
  EXPECT_EQ(r.Find("msg")->as_string(), "from elsewhere");
}

TEST(LoggerOutput, FileWithoutNameAndUnknownOutputGoToStdout) {
  for (const char* output : {"file", "", "console"}) {
    Config c;
    c.Format = "json";
    c.Output = output;
    InitLogger(c);
    // The capture redirects the descriptor beneath stdout, so a sink installed before it still
    // writes into the captured text.
    testing::internal::CaptureStdout();
    Default().Infof("to stdout %s", output);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to stdout"), std::string::npos) << output;
  }
  Config c;
  c.Format = "json";
  c.Output = "stderr";
  InitLogger(c);
  testing::internal::CaptureStderr();
  Default().Infof("to stderr");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("to stderr"), std::string::npos);
}

TEST(LoggerDeath, FatalfWritesAnErrorRecordAndExitsWithOne) {
  // The statement runs in a child process, so neither its exit nor its logger setup touches this
  // one. The pattern is matched against the child's stderr, which is why the output goes there.
  EXPECT_EXIT(
      {
        Config c;
        c.Format = "json";
        c.Output = "stderr";
        InitLogger(c);
        Default().Fatalf("fatal %d", 7);
      },
      testing::ExitedWithCode(1), "\"level\":\"ERROR\",\"msg\":\"fatal 7\"");
}

}  // namespace
}  // namespace logger
