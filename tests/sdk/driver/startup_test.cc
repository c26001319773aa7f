/*
 * Checks how the program's settings are put together from flags, environment, file and defaults,
 * and how an application is then made from them. Load runs LoadConfig on a temporary directory and
 * an environment held in a map, leaving the result in cfg_ and the reader in reader_. It returns
 * nothing on success, or a failure with an exit status, a text and a usage text. Tests then
 * inspect cfg_, query the reader, or change cfg_ by hand and pass it to NewApp.
 */
#include "sdk/driver/startup.h"

#include <gtest/gtest.h>

#include "fixtures/mosquitto.h"
#include "fixtures/temp_dir.h"
#include "sdk/driver/app.h"

namespace sdk::driver {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  // Builds a new reader and a new Config on each call, so nothing carries over from an earlier
  // load except what is still in dir_ and env_. References into the previous *cfg_ or *reader_ are
  // dangling after another call.
  std::optional<StartupFailure> Load(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--config", dir_.path()});
    reader_ = std::make_unique<ConfigReader>();
    // Variables come from the env_ map and not from the real environment, so a developer's shell
    // cannot change the results.
    reader_->SetEnvLookup([this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    cfg_ = std::make_unique<Config>();
    return LoadConfig("mqtt-driver", args, *reader_, *cfg_);
  }

  fixtures::TempDir dir_;
  // Declared before reader_, whose lookup function reads this map, so the reader is destroyed
  // first.
  std::map<std::string, std::string> env_;
  std::unique_ptr<ConfigReader> reader_;
  std::unique_ptr<Config> cfg_;
};

TEST_F(StartupTest, DefaultsFillEveryKey) {
  // Only the identity is written, so the other values checked below must come from the defaults.
  dir_.Write("config.yaml", "serviceId: s1\ndriver: {id: d1, name: n1}\n");
  ASSERT_FALSE(Load());
  const Config& c = *cfg_;
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, std::chrono::seconds(10));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, std::chrono::seconds(5));
  EXPECT_EQ(c.DriverGrpc.Timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, logger::InfoLevel);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "quarne");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{kDefaultKafkaBroker});
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_FALSE(c.Metrics.Enable);
  EXPECT_EQ(c.Metrics.Host, "127.0.0.1");
  EXPECT_EQ(c.Metrics.Port, "9464");
  EXPECT_EQ(c.MQ.Spool.Dir, "");
  // 1 << 30 is 1073741824 bytes, or 1 GiB.
  EXPECT_EQ(c.MQ.Spool.MaxBytes, std::uint64_t{1} << 30);
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.Driver.ID, "d1");
}

TEST_F(StartupTest, ProjectPrecedence) {
  dir_.Write("config", "project: p4\n");
  ASSERT_FALSE(Load({"--project", "p2"}));
  env_["PROJECT"] = "p3";
  ASSERT_FALSE(Load({"--project", "p2"}));
  EXPECT_EQ(cfg_->Project, "p2");
  ASSERT_FALSE(Load());
  EXPECT_EQ(cfg_->Project, "p3");
  env_["PROJECT"] = "";  // set but empty: not set
  ASSERT_FALSE(Load());
  EXPECT_EQ(cfg_->Project, "p4");
  // The file no longer names a project and the variable is still empty, so only the default is
  // left.
  dir_.Write("config", "other: 1\n");
  ASSERT_FALSE(Load());
  EXPECT_EQ(cfg_->Project, "default");
}

TEST_F(StartupTest, EnvironmentOnlyForKnownKeys) {
  dir_.Write("config", "driver: {name: n}\n");
  env_["SERVICEID"] = "from-env";    // known: a flag
  env_["DRIVER.ID"] = "ignored";     // unknown: not defaulted, not in the file
  env_["DRIVER.NAME"] = "env-name";  // known: in the file
  // One variable fills a list: the text is split at the comma into two brokers.
  env_["MQ.KAFKA.BROKERS"] = "a:9092,b:9092";
  env_["LOG.LEVEL"] = "5";
  env_["METRICS.ENABLE"] = "true";
  env_["METRICS.PORT"] = "19464";
  ASSERT_FALSE(Load());
  EXPECT_TRUE(cfg_->Metrics.Enable);
  EXPECT_EQ(cfg_->Metrics.Port, "19464");
  EXPECT_EQ(cfg_->ServiceID, "from-env");
  EXPECT_EQ(cfg_->Driver.ID, "");
  EXPECT_EQ(cfg_->Driver.Name, "env-name");
  EXPECT_EQ(cfg_->MQ.Kafka.Brokers, (std::vector<std::string>{"a:9092", "b:9092"}));
  EXPECT_EQ(cfg_->Log.Level, logger::DebugLevel);
}

TEST_F(StartupTest, DurationsFromFileAndEnvironment) {
  dir_.Write("config", "mq:\n  timeout: 60\n");
  ASSERT_FALSE(Load());
  // A bare number in the file is accepted and taken as the raw tick count of the field's type,
  // hence count() and not a comparison with seconds.
  EXPECT_EQ(cfg_->MQ.Timeout.count(), 60);
  dir_.Write("config", "mq:\n  timeout: 60s\n");
  ASSERT_FALSE(Load());
  EXPECT_EQ(cfg_->MQ.Timeout, std::chrono::seconds(60));
  // The same "60" is refused when it comes from the environment, and the valid "60s" still in the
  // file does not rescue it.
  env_["MQ.TIMEOUT"] = "60";
  auto f = Load();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix.
  EXPECT_EQ(f->text.rfind("配置解析错误: ", 0), 0u) << f->text;
}

TEST_F(StartupTest, Failures) {
  auto missing = Load();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 1);
  EXPECT_EQ(missing->text.rfind("读取配置错误, ", 0), 0u);

  dir_.Write("config", "mq: {mqtt: {port: abc}}\n");
  auto bad = Load();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 1);
  EXPECT_NE(bad->text.find("mq.mqtt.port"), std::string::npos) << bad->text;

  // The undecodable file from the step above is still in place, yet the result is the flag error
  // with status 2: flags are dealt with before the file is decoded.
  auto flag = Load({"--nope"});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->status, 2);
  EXPECT_EQ(flag->text, "unknown flag: --nope");
  EXPECT_FALSE(flag->usage.empty());

  auto help = Load({"-h"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 2);
  // Help is reported as a failure with status 2 but with no error text, which sets it apart from a
  // wrong flag.
  EXPECT_TRUE(help->text.empty());
}

TEST_F(StartupTest, VmIsReadThroughTheSameReader) {
  dir_.Write("config", "vm: 50\n");
  ASSERT_FALSE(Load());
  std::int64_t vm = 0;
  // Load has replaced the reader, so the key is asked of the new one each time; the environment's
  // 70 then beats the file's 50.
  ASSERT_FALSE(reader_->UnmarshalKey("vm", vm));
  EXPECT_EQ(vm, 50);
  env_["VM"] = "70";
  ASSERT_FALSE(Load());
  ASSERT_FALSE(reader_->UnmarshalKey("vm", vm));
  EXPECT_EQ(vm, 70);
}

TEST_F(StartupTest, NewAppChecksIdentityAndNamesTheService) {
  dir_.Write("config", "driver: {id: d1, name: n}\n");
  ASSERT_FALSE(Load());
  // NewApp stops at the first problem, so the steps below mend one field at a time to reach the
  // next check: service id, then driver id and name, then bus type.
  EXPECT_EQ(NewApp(*cfg_).error().Text(), "服务id不能为空");
  cfg_->ServiceID = "s1";
  cfg_->Driver.Name = "";
  EXPECT_EQ(NewApp(*cfg_).error().Text(), "驱动id或name不能为空");
  cfg_->Driver.Name = "n";
  cfg_->Project = "p1";
  cfg_->MQ.Type = "nats";
  EXPECT_EQ(NewApp(*cfg_).error().Text(), "初始化消息队列错误,未知mq类型");
  fixtures::Mosquitto broker;
  // Upper case on purpose: the bus type is accepted whatever its case.
  cfg_->MQ.Type = "MQTT";
  cfg_->MQ.MQTT.Host = "127.0.0.1";
  cfg_->MQ.MQTT.Port = broker.port();
  // A value set beforehand must not survive; NewApp replaces it with project, service id and
  // driver id joined by hyphens.
  cfg_->Log.Syslog.ServiceName = "overwritten";
  auto made = NewApp(*cfg_);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(cfg_->Log.Syslog.ServiceName, "p1-s1-d1");
  EXPECT_EQ(cfg_->Log.Syslog.ProjectId, "p1");
  // NewApp also hands the name to the process-wide default logger, not only to the Config it was
  // given.
  EXPECT_EQ(logger::Default().syslog().ServiceName, "p1-s1-d1");
}

TEST(PrintMasked, HidesPasswords) {
  Config c;
  c.MQ.MQTT.Password = "secret1";
  c.MQ.Rabbit.Password = "secret2";
  std::string s = PrintMasked(c);
  // Both passwords begin with "secret", so one search covers the two of them.
  EXPECT_EQ(s.find("secret"), std::string::npos);
  EXPECT_NE(s.find("Password:******"), std::string::npos);
  EXPECT_EQ(s.rfind("{ServiceID:", 0), 0u);
}

}  // namespace
}  // namespace sdk::driver
