// The stop sequence run by Start, in a re-executed child that signals itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/null_bus.h"
#include "fixtures/temp_dir.h"
#include "sdk/driver/app.h"
#include "sdk/driver/signals.h"

namespace sdk::driver {
namespace {

// Each call opens the file in append mode, so marks from separate calls stay in the order they
// were made. The temporary stream closes at the end of the statement, which puts the line in the
// file even if the process exits right afterwards.
void Mark(const std::string& file, const char* what) {
  std::ofstream(file, std::ios::app) << what << "\n";
}

// Only Stop fails here; the other calls return empty successes, so an error from the driver can
// come only from the stop step.
class FailingStopDriver : public Driver {
 public:
  explicit FailingStopDriver(std::string marks) : marks_(std::move(marks)) {}
  errors::Result<json::Value> BatchRun(const logger::Context&, App&,
                                       const entity::BatchCommand&) override {
    return json::Value();
  }
  errors::Result<json::Value> Debug(const logger::Context&, App&, const json::Bytes&) override {
    return json::Value();
  }
  errors::Result<json::Value> HttpProxy(const logger::Context&, App&, const std::string&,
                                        const HttpHeader&, const json::Bytes&) override {
    return json::Value();
  }
  errors::Result<json::Value> Run(const logger::Context&, App&, const entity::Command&) override {
    return json::Value();
  }
  errors::Result<std::string> Schema(const logger::Context&, App&) override {
    return std::string();
  }
  errors::Error Start(const logger::Context&, App&, const json::Bytes&) override {
    return errors::Error();
  }
  errors::Error Stop(const logger::Context& ctx, App&) override {
    // The mark tells whether the context carries a deadline. The parent expects the plain "stop",
    // so a context with a deadline would fail the comparison.
    Mark(marks_, ctx.Deadline() ? "stop with deadline" : "stop");
    return errors::New("device pool still busy");
  }
  errors::Result<json::Value> WriteTag(const logger::Context&, App&,
                                       const entity::Command&) override {
    return json::Value();
  }

 private:
  std::string marks_;
};

TEST(StopSequenceDeath, FailingDriverStopIsLoggedAndTheBusIsStillReleased) {
  // The re-executed child runs this body again: it finds the parent's folder in the
  // environment so that the parent can read what it wrote.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDirVar = "MQTT_DRIVER_STOP_TEST_DIR";
  std::unique_ptr<fixtures::TempDir> dir;
  // The parent finds the variable unset, creates the folder and exports its path. The child
  // inherits the variable, so its dir stays null and it neither creates nor deletes a folder.
  if (std::getenv(kDirVar) == nullptr) {
    dir = std::make_unique<fixtures::TempDir>();
    setenv(kDirVar, dir->path().c_str(), 1);
  }
  const std::string path = std::getenv(kDirVar);
  const std::string marks = path + "/marks";
  auto child = [&] {
    // SIGTERM has to be blocked before it is raised below: its default action would kill the
    // child, which would then not count as exited with code 0.
    BlockTerminationSignals();
    Config cfg;
    cfg.ServiceID = "s1";
    cfg.Driver = {"d1", "n1"};
    cfg.Log.Format = "json";
    cfg.Log.Level = logger::DebugLevel;
    cfg.Log.Output = "file";
    cfg.Log.OutputFile = path + "/driver.log";
    logger::InitLogger(cfg.Log);
    auto a = NewAppOnBus(cfg, conn::mq::Bus{std::make_unique<fixtures::NullBus>(),
                                            [marks] { Mark(marks, "release"); }});
    FailingStopDriver driver(marks);
    kill(getpid(), SIGTERM);  // pending until Start waits for it
    a->Start(driver);
  };
  // The child has to exit inside this statement; if Start returned, the death test would fail.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  // Cleared so that a repeated run in the same process makes a folder of its own.
  unsetenv(kDirVar);
  ASSERT_NE(dir, nullptr);
  // An exact match: each step ran once, and the release came after the failed stop.
  EXPECT_EQ(dir->Read("marks"), "stop\nrelease\n");
  const std::string log = dir->Read("driver.log");
  EXPECT_NE(log.find(R"("level":"WARN")"), std::string::npos) << log;
  EXPECT_NE(log.find("驱动停止: device pool still busy"), std::string::npos) << log;
  EXPECT_NE(log.find("关闭服务: 信号=terminated"), std::string::npos) << log;
}

}  // namespace
}  // namespace sdk::driver
