/*
 * Exercises the driver's gRPC link end to end inside one process: a Client connects to a fake
 * manager, which sends requests and collects the answers. A request goes from a manager stream
 * through the client to RecordingDriver, and the answer comes back on the same stream, matched by
 * its request id. The fixture holds both ends, the shared device tables and a log file that tests
 * search for what the answers do not show. Tests adjust the configuration or the manager first,
 * then call StartLink and wait for WaitAllOpen before sending.
 */
#include "sdk/driver/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fixtures/fake_manager.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/grpc/metadata.h"

namespace sdk::driver {
namespace {

using namespace std::chrono_literals;

// The link needs an App to hand to the driver; nothing here uses it.
class NullApp : public App {
 public:
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const json::Value&) override {}
  void LogError(const std::string&, const std::string&, const json::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const json::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const json::Value&) override {}
  // The interface declares that Start does not return, so the stub has to end the process.
  [[noreturn]] void Start(Driver&) override { std::abort(); }
  // A default-constructed Error means success.
  errors::Error WritePoints(const logger::Context&, const entity::Point&) override { return {}; }
  errors::Error WriteWarning(const logger::Context&, const entity::Warn&) override { return {}; }
  errors::Error WriteWarningRecovery(const logger::Context&, const std::string&, const std::string&,
                                     const entity::WarnRecovery&) override {
    return {};
  }
  errors::Error WriteEvent(const logger::Context&, const entity::Event&) override { return {}; }
  errors::Error FindDevice(const logger::Context&, const std::string&, const std::string&,
                           json::Value&) override {
    return {};
  }
  errors::Error RunLog(const logger::Context&, const entity::Log&) override { return {}; }
  errors::Error UpdateTableData(const logger::Context&, const std::string&, const std::string&,
                                const std::map<std::string, json::Value>&) override {
    return {};
  }
};

// Answers every operation from what the test sets, and remembers what it was given.
class RecordingDriver : public Driver {
 public:
  errors::Result<json::Value> BatchRun(const logger::Context& ctx, App&,
                                       const entity::BatchCommand& c) override {
    Note("batch " + c.Table + " " + std::to_string(c.Ids.size()) + " " + c.SerialNo, ctx);
    // Needs at least two ids in the command; the array shows that a structured result reaches the
    // envelope as JSON, not as a quoted string.
    return json::Value(json::Array{json::Value(c.Ids[0]), json::Value(c.Ids[1])});
  }
  errors::Result<json::Value> Debug(const logger::Context& ctx, App&,
                                    const json::Bytes& request) override {
    Note("debug " + std::string(request.begin(), request.end()), ctx);
    return errors::New("未实现");
  }
  errors::Result<json::Value> HttpProxy(const logger::Context& ctx, App&, const std::string& type,
                                        const HttpHeader& header, const json::Bytes&) override {
    std::string h;
    // Keeps the first value of each header: {"A":["x","y"]} is noted as "A=x;".
    for (const auto& [k, vs] : header) h += k + "=" + (vs.empty() ? "" : vs[0]) + ";";
    Note("proxy " + type + " " + h, ctx);
    return json::Value("proxied");
  }
  errors::Result<json::Value> Run(const logger::Context& ctx, App&,
                                  const entity::Command& c) override {
    // The "twice:" and "block" commands return before Note, so they leave no entry in notes_.
    const std::string command(c.Command_.begin(), c.Command_.end());
    // "twice:<text>" answers with the text twice: a reply larger than its request.
    if (command.rfind("twice:", 0) == 0) return json::Value(command + command);
    // "block" waits until the test releases it, or until its request ends.
    if (command == "block") {
      // Waiting gives up mu_, so several calls can be blocked at once while Note and notes keep
      // working.
      std::unique_lock lock(mu_);
      // Counts the calls that have entered and is not lowered on release, so it shows how many
      // ever got a thread.
      ++blocked_;
      blocked_cv_.notify_all();
      blocked_cv_.wait(lock, [&] { return released_ || ctx.Done(); });
      return json::Value("unblocked");
    }
    Note("run " + c.Table + "/" + c.Id + " " + c.SerialNo + " " + command, ctx);
    return json::Value();
  }
  errors::Result<std::string> Schema(const logger::Context& ctx, App&) override {
    Note("schema", ctx);
    // The schema is returned as a string, not as a JSON value, so it arrives in the envelope
    // quoted and escaped.
    return std::string(R"({"type":"object"})");
  }
  errors::Error Start(const logger::Context& ctx, App&, const json::Bytes& config) override {
    Note("start " + std::string(config.begin(), config.end()), ctx);
    return errors::Error();
  }
  errors::Error Stop(const logger::Context&, App&) override { return errors::Error(); }
  errors::Result<json::Value> WriteTag(const logger::Context& ctx, App&,
                                       const entity::Command& c) override {
    Note("write " + c.Id, ctx);
    return errors::New("不支持数据点写入");
  }

  // Returns a copy taken under the lock, since handlers may still be adding notes on other
  // threads.
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool deadline_seen() const { return deadline_seen_; }
  // False if fewer than n calls have blocked within 10 seconds.
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return blocked_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ >= n; });
  }
  int blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  // The release is permanent: "block" requests that start later return at once, which lets a
  // queued backlog drain.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    blocked_cv_.notify_all();
  }

 private:
  // Takes mu_ itself, so callers must not hold it. The deadline flag stays set once one noted call
  // had a deadline.
  void Note(const std::string& s, const logger::Context& ctx) {
    std::lock_guard lock(mu_);
    notes_.push_back(s);
    if (ctx.Deadline()) deadline_seen_ = true;
  }
  std::mutex mu_;
  std::condition_variable blocked_cv_;
  std::vector<std::string> notes_;
  int blocked_ = 0;
  bool released_ = false;
  // Atomic because deadline_seen reads it without mu_.
  std::atomic<bool> deadline_seen_{false};
};

// Linux lists one directory entry per thread here. The fake manager runs in the same process, so
// its threads count too; compare two calls rather than reading one number on its own.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ClientTest : public ::testing::Test {
 protected:
  // Does not start the link, so a test can still change cfg_ or manager_. The manager already
  // exists as a member, which is why its port is known.
  void SetUp() override {
    logger::Config lc;
    lc.Format = "json";
    lc.Level = logger::DebugLevel;
    lc.Output = "file";
    lc.OutputFile = dir_.File("driver.log");
    logger::InitLogger(lc);
    cfg_.ServiceID = "svc";
    cfg_.Project = "p1";
    cfg_.Driver = {"d1", "ab"};
    cfg_.DriverGrpc.Host = "127.0.0.1";
    cfg_.DriverGrpc.Port = manager_->port();
    // Short intervals let several health cycles and reconnects fit into the 10-second waits of the
    // tests.
    cfg_.DriverGrpc.WaitTime = 200ms;
    cfg_.DriverGrpc.Health.Retry = 2;
    cfg_.DriverGrpc.Health.RequestTime = 1s;
    cfg_.DriverGrpc.Timeout = 10s;
    // Stands for 1048576 bytes; the two size tests below go past that, one with a request and one
    // with an answer.
    cfg_.DriverGrpc.Limit = 1;
  }
  // Stops the link while the app, driver and manager it talks to still exist. client_ is null in a
  // test that did not call StartLink.
  void TearDown() override {
    if (client_) client_->Stop();
  }
  void StartLink() {
    client_ = std::make_unique<Client>(cfg_, tables_);
    client_->Start(app_, driver_);
  }
  bool WaitAllOpen(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Both ends are asked, since one side can count a stream as open before the other does.
      if (manager_->OpenStreams() == totalStream && client_->streamCount() == totalStream) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string Log() { return dir_.Read("driver.log"); }
  // Whether `text` shows up in the log within `limit` (health cycles run on their own clock).
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  fixtures::TempDir dir_;
  // Held by pointer so that a test can destroy the manager and start another on the same port.
  std::unique_ptr<fixtures::FakeManager> manager_ = std::make_unique<fixtures::FakeManager>();
  Config cfg_;
  DeviceTables tables_;
  NullApp app_;
  RecordingDriver driver_;
  // Declared last, so it is destroyed before the configuration, tables, app and driver it was
  // given.
  std::unique_ptr<Client> client_;
};

// Encoding works on UTF-8 bytes, not characters: "é" is the two bytes c3 a9. Plain gRPC metadata
// values must be printable ASCII, so a name in another script could not be sent unencoded.
TEST(GetGrpcContext, HexEncodedIdentity) {
  EXPECT_EQ(grpc::HexEncode("ab"), "6162");
  EXPECT_EQ(grpc::HexEncode("é"), "c3a9");
  EXPECT_EQ(grpc::HexEncode(""), "");
}

TEST_F(ClientTest, SevenStreamsOpenWithTheIdentityAndHealthIsChecked) {
  cfg_.Driver.Name = "名";
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  const auto md = manager_->debug.metadata();
  // Each pair of digits is one byte: s is 73, v is 76, c is 63.
  EXPECT_EQ(md.at("serviceid"), "737663");
  EXPECT_EQ(md.at("projectid"), "7031");
  EXPECT_EQ(md.at("driverid"), "6431");
  EXPECT_EQ(md.at("drivername"), "e5908d");
  EXPECT_EQ(manager_->schema.metadata(), md);
  // Gives the second health call up to about 2 seconds, 100 rounds of 20 ms.
  for (int i = 0; i < 100 && manager_->health_calls < 2; ++i) std::this_thread::sleep_for(20ms);
  const auto h = manager_->last_health();
  // The health request carries the identity as plain text, unlike the hex in the stream metadata.
  EXPECT_EQ(h.service(), "svc");
  EXPECT_EQ(h.projectid(), "p1");
  EXPECT_EQ(h.driverid(), "d1");
  const std::string log = Log();
  for (const char* line :
       {"schema: stream连接成功", "start: stream连接成功", "执行指令: stream连接成功",
        "写数据点: stream连接成功", "批量执行指令: stream连接成功", "调试: stream连接成功",
        "httpProxy: stream连接成功", "健康检查: 启动"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ClientTest, EveryStreamAnswersWithItsEnvelope) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  ::driver::SchemaRequest schema;
  // The request id is what Await uses to pair an answer with its request, so each one sent here is
  // different.
  schema.set_request("s1");
  ASSERT_TRUE(manager_->schema.Send(schema));
  ::driver::RunRequest run;
  run.set_request("r1");
  run.set_tableid("t1");
  run.set_id("dev1");
  run.set_serialno("sn1");
  run.set_command(R"({"op":1})");
  ASSERT_TRUE(manager_->run.Send(run));
  run.set_request("w1");
  ASSERT_TRUE(manager_->write_tag.Send(run));
  ::driver::BatchRunRequest batch;
  batch.set_request("b1");
  batch.set_tableid("t1");
  batch.add_id("x");
  batch.add_id("y");
  batch.set_serialno("sn2");
  ASSERT_TRUE(manager_->batch_run.Send(batch));
  ::driver::Debug debug;
  debug.set_request("g1");
  debug.set_data("{}");
  ASSERT_TRUE(manager_->debug.Send(debug));
  ::driver::HttpProxyRequest proxy;
  proxy.set_request("h1");
  proxy.set_type("get");
  proxy.set_headers(R"({"A":["x","y"]})");
  ASSERT_TRUE(manager_->http_proxy.Send(proxy));
  proxy.set_request("h2");
  // A header value must be a list; a bare string fails to decode, so this request is answered 400
  // without reaching the driver.
  proxy.set_headers(R"({"A":"x"})");
  ASSERT_TRUE(manager_->http_proxy.Send(proxy));

  EXPECT_EQ(manager_->schema.Await("s1")->message(),
            R"({"code":200,"error":"","result":"{\"type\":\"object\"}"})");
  // The driver's empty json::Value is encoded as null.
  EXPECT_EQ(manager_->run.Await("r1")->message(), R"({"code":200,"error":"","result":null})");
  // Same message type as run, but answered on the write-tag stream.
  EXPECT_EQ(manager_->write_tag.Await("w1")->message(),
            R"({"code":400,"error":"不支持数据点写入","result":null})");
  EXPECT_FALSE(manager_->run.Await("w1", 200ms));
  EXPECT_EQ(manager_->batch_run.Await("b1")->message(),
            R"({"code":200,"error":"","result":["x","y"]})");
  EXPECT_EQ(manager_->debug.Await("g1")->data(), R"({"code":400,"error":"未实现","result":null})");
  EXPECT_EQ(manager_->http_proxy.Await("h1")->data(),
            R"({"code":200,"error":"","result":"proxied"})");
  auto refused = manager_->http_proxy.Await("h2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data().rfind(R"({"code":400,"error":"httpProxy流错误:)", 0), 0u)
      << refused->data();

  // The order of notes across streams is not fixed, so they are sorted. Seven requests leave six
  // notes, h2 being the one refused before the driver.
  auto notes = driver_.notes();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes,
            (std::vector<std::string>{"batch t1 2 sn2", "debug {}", "proxy get A=x;",
                                      R"(run t1/dev1 sn1 {"op":1})", "schema", "write dev1"}));
  // No message above sets a deadline, so the client must have supplied it.
  EXPECT_TRUE(driver_.deadline_seen());
}

// A burst of requests that wait (a slow script, a device) takes a bounded set of threads, not
// one each; the others queue, and other kinds of request are still answered meanwhile.
TEST_F(ClientTest, ABurstOfWaitingRequestsTakesABoundedSetOfThreads) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  // Taken after the streams are open, so the threads of the link and the manager are already in
  // the baseline.
  const size_t before = ProcessThreads();
  constexpr int kBurst = 2000;
  ::driver::RunRequest run;
  run.set_tableid("t1");
  run.set_id("dev1");
  run.set_command("block");
  for (int i = 0; i < kBurst; ++i) {
    run.set_request("b" + std::to_string(i));
    ASSERT_TRUE(manager_->run.Send(run));
  }
  // Lane 1 serves the run stream: its threads all end up blocked while the rest of the 2000
  // requests queue.
  const int threads = static_cast<int>(Client::kLaneThreads[1]);
  ASSERT_TRUE(driver_.WaitBlocked(threads));
  ::driver::SchemaRequest schema;
  schema.set_request("s1");
  ASSERT_TRUE(manager_->schema.Send(schema));
  ASSERT_TRUE(manager_->schema.Await("s1"));
  ::driver::Debug debug;
  debug.set_request("g1");
  debug.set_data("{}");
  ASSERT_TRUE(manager_->debug.Send(debug));
  ASSERT_TRUE(manager_->debug.Await("g1"));
  // Equality matters: more blocked calls would mean that queued run requests had spilled over onto
  // other threads.
  EXPECT_EQ(driver_.blocked(), threads);
  // Leaves room for four threads started for other reasons; one thread per request would add 2000.
  EXPECT_LE(ProcessThreads(), before + threads + 4);
  driver_.Release();
  for (int i = 0; i < kBurst; ++i) {
    // Every queued request must still be answered; none may be lost while the lane is full.
    auto reply = manager_->run.Await("b" + std::to_string(i), 20s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->message(), R"({"code":200,"error":"","result":"unblocked"})");
  }
}

TEST_F(ClientTest, StartRequestSetsCachesLevelAndGroupBeforeTheDriverStarts) {
  // SetUp chose debug level; switching to info first gives "debug":true a visible effect.
  logger::SetLevel(logger::InfoLevel);
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  ::driver::StartRequest start;
  start.set_request("st1");
  // Device d2 is listed under t1 and t2: cacheConfig keeps the later t2, cacheConfigNum keeps
  // both, and ResolveTable therefore refuses it.
  const std::string config =
      R"({"id":"i1","debug":true,"groupId":"g2","tables":[{"id":"t1","devices":[{"id":"d1"},)"
      R"({"id":"d2"}]},{"id":"t2","devices":[{"id":"d2"}]}],"extra":1})";
  start.set_config(config);
  ASSERT_TRUE(manager_->start.Send(start));
  // The answer comes after tables, level and group are set, so they can be read without further
  // waiting.
  EXPECT_EQ(manager_->start.Await("st1")->message(), R"({"code":200,"error":"","result":null})");
  auto snap = tables_.Get();
  EXPECT_EQ(snap->cacheConfig.at("d1"), "t1");
  EXPECT_EQ(snap->cacheConfig.at("d2"), "t2");
  EXPECT_EQ(snap->cacheConfigNum.at("d2"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_FALSE(tables_.ResolveTable("d2").ok());
  EXPECT_TRUE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(cfg_.GroupID.Get(), "g2");
  // The driver gets the text as sent, including the field "extra", not a re-encoded form.
  EXPECT_EQ(driver_.notes().back(), "start " + config);

  // A second start forgets devices that are gone; no "debug" leaves the level; an empty
  // group id keeps the one there is.
  start.set_request("st2");
  start.set_config(R"({"groupId":"","tables":[{"id":"t3","devices":[{"id":"d3"}]}]})");
  ASSERT_TRUE(manager_->start.Send(start));
  ASSERT_TRUE(manager_->start.Await("st2"));
  snap = tables_.Get();
  EXPECT_EQ(snap->cacheConfig.size(), 1u);
  EXPECT_EQ(snap->cacheConfig.at("d3"), "t3");
  EXPECT_TRUE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(cfg_.GroupID.Get(), "g2");

  // Not an instance: answered 400 with the decoder's text, the driver is not started.
  const size_t starts = driver_.notes().size();
  start.set_request("st3");
  start.set_config(R"({"debug":"yes"})");
  ASSERT_TRUE(manager_->start.Send(start));
  auto bad = manager_->start.Await("st3");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message().rfind(R"({"code":400,"error":"json: cannot unmarshal)", 0), 0u)
      << bad->message();
  // Requests of a stream are handled in order: once st4 is answered, st3 is long done.
  start.set_request("st4");
  // An explicit false turns debug off, whereas st2, without the field, left it on.
  start.set_config(R"({"debug":false})");
  ASSERT_TRUE(manager_->start.Send(start));
  ASSERT_TRUE(manager_->start.Await("st4"));
  EXPECT_EQ(driver_.notes().size(), starts + 1);
  EXPECT_FALSE(logger::IsLevelEnabled(logger::DebugLevel));
}

TEST_F(ClientTest, NotServingKeepsTheLinkServiceUnknownDropsIt) {
  manager_->health_status = ::driver::HealthCheckResponse::NOT_SERVING;
  manager_->SetHealthErrors({});
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  // Several health cycles, each with its stream-count check, and the link is kept.
  const int calls = manager_->health_calls;
  // Four more health calls show that the cycle kept running; a schema stream opened just once then
  // shows that no reconnect happened.
  ASSERT_TRUE(fixtures::Process::WaitFor([&] { return manager_->health_calls >= calls + 4; }, 10s));
  EXPECT_EQ(manager_->schema.opens(), 1);
  manager_->SetHealthErrors({{::driver::Error::Start, "bad config"}});
  manager_->health_status = ::driver::HealthCheckResponse::SERVICE_UNKNOWN;
  EXPECT_TRUE(manager_->schema.WaitOpens(2));
  // Until the status changes back, further checks would keep dropping the link and WaitAllOpen
  // might not succeed.
  manager_->health_status = ::driver::HealthCheckResponse::SERVING;
  ASSERT_TRUE(WaitAllOpen());
  EXPECT_TRUE(WaitLog("健康检查: 服务端未找到本驱动服务"));
  EXPECT_TRUE(WaitLog("健康检查: code=Start,错误=bad config"));
}

TEST_F(ClientTest, AStreamThatNeverOpensCausesAReconnect) {
  // Set before the link starts, so the debug stream never opens and the count stays at 6 of 7. The
  // health check then reconnects everything, seen as a second open of the schema stream.
  manager_->debug.Refuse(true);
  StartLink();
  EXPECT_TRUE(manager_->schema.WaitOpens(2));
  EXPECT_NE(Log().find("健康检查: 找到流数量不匹配,应为=7,实际为=6"), std::string::npos);
  EXPECT_NE(Log().find("调试: stream创建错误"), std::string::npos);
}

TEST_F(ClientTest, ManagerRestartedOnTheSamePort) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  // Read before the manager is destroyed, because the client goes on dialling this port.
  const int port = manager_->port();
  manager_.reset();
  // Waits until the client has noticed the loss, so the full count further down comes from
  // reopened streams.
  EXPECT_TRUE(
      fixtures::Process::WaitFor([&] { return client_->streamCount() < totalStream; }, 10s));
  manager_ = std::make_unique<fixtures::FakeManager>(port);
  ASSERT_TRUE(WaitAllOpen(20s));
  // This counter belongs to the new manager. A further call shows that health checks resumed, not
  // just the streams.
  const int calls = manager_->health_calls;
  for (int i = 0; i < 100 && manager_->health_calls == calls; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(manager_->health_calls, calls);
}

TEST_F(ClientTest, OversizedRequestFailsTheStreamWhichReopens) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  ::driver::RunRequest run;
  run.set_request("big");
  // The command alone is 10 bytes over the limit, so the message cannot be received. The request
  // is lost unanswered, and its stream opens a second time.
  run.set_command(std::string(1048576 + 10, 'x'));
  ASSERT_TRUE(manager_->run.Send(run));
  EXPECT_TRUE(manager_->run.WaitOpens(2));
  EXPECT_FALSE(manager_->run.Await("big", 100ms));
  EXPECT_NE(Log().find("执行指令: stream创建错误"), std::string::npos);
  // Only that stream, unless a stream-count check fell into the moment it was down (slow
  // machines, sanitizers), which rightly reconnects everything.
  if (Log().find("找到流数量不匹配") == std::string::npos) {
    EXPECT_EQ(manager_->schema.opens(), 1);
  }
}

// A request that does not decode (a text field that is not UTF-8) is logged as such and
// dropped; the stream, and every other, stays.
TEST_F(ClientTest, AnUndecodableRequestIsDroppedAndTheStreamKept) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  ::driver::RunRequest bad;
  bad.set_request("bad");
  // The bytes ff and fe do not occur in valid UTF-8.
  bad.set_id("\xff\xfe");
  ASSERT_TRUE(manager_->run.Send(bad));
  ::driver::RunRequest good;
  good.set_request("good");
  good.set_tableid("t");
  good.set_id("d");
  ASSERT_TRUE(manager_->run.Send(good));
  // This request followed the bad one on the same stream, so its answer shows that reading went on
  // past it.
  EXPECT_TRUE(manager_->run.Await("good"));
  EXPECT_TRUE(WaitLog("执行指令: 收到无法解码的请求, 已丢弃"));
  EXPECT_NE(Log().find("not a valid driver.RunRequest"), std::string::npos) << Log();
  EXPECT_EQ(manager_->run.opens(), 1);
  EXPECT_EQ(manager_->schema.opens(), 1);
}

// An answer larger than driverGrpc.limit goes back as an error answer on the same stream.
TEST_F(ClientTest, AnAnswerTooLargeForTheLinkIsAnErrorAnswer) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  ::driver::RunRequest run;
  run.set_request("huge");
  // The request's command is 700006 bytes and passes; the doubled reply is 1400012 bytes and
  // exceeds 1048576.
  run.set_command("twice:" + std::string(700000, 'x'));
  ASSERT_TRUE(manager_->run.Send(run));
  auto answer = manager_->run.Await("huge", 60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message().rfind(R"({"code":400,"error":"结果过大: )", 0), 0u)
      << answer->message().substr(0, 200);
  // A small request afterwards shows that the stream still carries answers, and a single open
  // confirms it was not replaced.
  run.set_request("after");
  run.set_command("small");
  ASSERT_TRUE(manager_->run.Send(run));
  EXPECT_TRUE(manager_->run.Await("after"));
  EXPECT_EQ(manager_->run.opens(), 1);
}

// Uses a client that was never started. Stop must return with no connection to close, so the
// closing line is absent from the log.
TEST_F(ClientTest, StopBeforeTheFirstDial) {
  Client client(cfg_, tables_);
  client.Stop();
  EXPECT_EQ(Log().find("关闭grpc连接"), std::string::npos);
}

TEST_F(ClientTest, PlatformCalls) {
  StartLink();
  ASSERT_TRUE(WaitAllOpen());
  logger::Context ctx = logger::Context().WithTimeout(5s);
  ::driver::Response ok;
  // A true status marks success; a Response left at its default is a refusal, as used further
  // down.
  ok.set_status(true);
  manager_->SetResponse(ok);

  // Validation first: nothing is sent.
  EXPECT_EQ(client_->WriteEvent(ctx, {"t1", "d1", "", 0, {}}).Text(), "表、设备或事件ID为空");
  EXPECT_EQ(client_->RunLog(ctx, {}).Text(), "流水号为空");
  json::Value dst;
  EXPECT_EQ(client_->FindDevice(ctx, "t1", "", dst).Text(), "设备ID为空");
  std::map<std::string, json::Value> answer;
  EXPECT_EQ(client_->UpdateTableData(ctx, {"t1", "", {}}, answer).Text(), "表或记录id为空");
  EXPECT_TRUE(manager_->calls().empty());

  EXPECT_FALSE(client_->WriteEvent(ctx, {"t1", "d1", "e1", 1700000000, json::Value(5)}));
  EXPECT_FALSE(client_->RunLog(ctx, {"sn1", "ok", 12, "done"}));
  auto calls = manager_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].request.project(), "p1");
  EXPECT_EQ(calls[0].request.data(),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000,"data":5})");
  EXPECT_TRUE(calls[0].metadata.count("serviceid") == 0);  // unary calls carry no identity
  EXPECT_EQ(calls[1].request.data(), R"({"serialNo":"sn1","status":"ok","time":12,"desc":"done"})");

  ok.set_result(R"({"id":"d1","name":"pump"})");
  manager_->SetResponse(ok);
  // The table may be empty for FindDevice, the device id may not. Service and driver id travel in
  // the request body as plain text.
  ASSERT_FALSE(client_->FindDevice(ctx, "", "d1", dst));
  EXPECT_EQ(dst.as_object().Find("name")->as_string(), "pump");
  calls = manager_->calls();
  EXPECT_EQ(calls.back().table_request.tableid(), "");
  EXPECT_EQ(calls.back().table_request.tabledataid(), "d1");
  EXPECT_EQ(calls.back().table_request.service(), "svc");
  EXPECT_EQ(calls.back().table_request.driverid(), "d1");

  // Cut-off JSON: the manager reports success, but the result cannot be parsed, so the error text
  // is the client's own.
  ok.set_result("[1");
  manager_->SetResponse(ok);
  EXPECT_EQ(client_->FindDevice(ctx, "t1", "d1", dst).Text().rfind("解析请求结果错误: ", 0), 0u);

  // Refusals carry the manager's text as it is, even with verbs in it.
  ::driver::Response refused;
  refused.set_info("no %s here");
  manager_->SetResponse(refused);
  EXPECT_EQ(client_->RunLog(ctx, {"sn1", "", 0, ""}).Text(), "no %s here");
  refused.set_info("");
  manager_->SetResponse(refused);
  // A refusal without text is still an error: callers must test the Error itself, not whether Text
  // is empty.
  auto empty = client_->RunLog(ctx, {"sn1", "", 0, ""});
  EXPECT_TRUE(empty);
  EXPECT_EQ(empty.Text(), "");

  // An update must get a decodable answer; null is one, nothing is not.
  ok.set_result("");
  manager_->SetResponse(ok);
  EXPECT_TRUE(client_->UpdateTableData(ctx, {"t1", "d1", {{"a", json::Value(1)}}}, answer));
  ok.set_result("null");
  manager_->SetResponse(ok);
  EXPECT_FALSE(client_->UpdateTableData(ctx, {"t1", "d1", {{"a", json::Value(1)}}}, answer));
  EXPECT_EQ(manager_->calls().back().request.data(), R"({"table":"t1","id":"d1","data":{"a":1}})");
}

}  // namespace
}  // namespace sdk::driver
