/*
 * Builds the process configuration from built-in defaults, the environment, a configuration file
 * and command-line flags, and ends the process when that fails. ReadStartupConfig is the entry
 * point: it has LoadConfig fill the shared reader and Cfg, then prints any failure and exits with
 * its status. LoadConfig itself neither prints nor exits, and works only on the objects it is
 * given. Flags are parsed first because they name the file's directory and can make the rest
 * unnecessary.
 */
#include "sdk/driver/startup.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace sdk::driver {

// Filled by ReadStartupConfig, so code that runs earlier, such as static initialisers, sees no
// loaded settings. A version request leaves it unfilled as well.
Config Cfg;

namespace {

// Write access stays within this file; others get the const view from StartupReader. The object is
// never deleted, so it remains usable while statics are being destroyed.
ConfigReader& MutableStartupReader() {
  static ConfigReader* reader = new ConfigReader();  // lives as long as the process
  return *reader;
}

}  // namespace

const ConfigReader& StartupReader() {
  return MutableStartupReader();
}

// localtime_r fills a local struct, so concurrent callers don't share a buffer. With a four-digit
// year the text takes 19 characters, which fits the 32 bytes.
std::string PlainTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The line is assembled first and written with one call, so output from other threads using stderr
// doesn't land in the middle of it.
void WritePlainLine(const std::string& text) {
  std::string line = PlainTimestamp() + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void RegisterDefaults(ConfigReader& r) {
  r.SetDefault("project", "default");
  r.SetDefault("driverGrpc.host", kDefaultManagerHost);
  r.SetDefault("driverGrpc.port", 9224);
  r.SetDefault("driverGrpc.health.requestTime", "10s");
  r.SetDefault("driverGrpc.health.retry", 3);
  r.SetDefault("driverGrpc.waitTime", "5s");
  r.SetDefault("driverGrpc.timeout", "600s");
  r.SetDefault("driverGrpc.limit", 100);
  r.SetDefault("log.level", 4);
  r.SetDefault("log.format", "json");
  r.SetDefault("log.output", "stdout");
  r.SetDefault("mq.type", "mqtt");
  r.SetDefault("mq.timeout", "60s");
  r.SetDefault("mq.mqtt.host", kDefaultMqttHost);
  r.SetDefault("mq.mqtt.port", 1883);
  r.SetDefault("mq.mqtt.username", "admin");
  r.SetDefault("mq.mqtt.password", "quarne");
  r.SetDefault("mq.mqtt.keepAlive", 60);
  r.SetDefault("mq.mqtt.connectTimeout", 20);
  r.SetDefault("mq.mqtt.protocolVersion", 4);
  r.SetDefault("mq.rabbit.host", kDefaultRabbitHost);
  r.SetDefault("mq.rabbit.port", 5672);
  r.SetDefault("mq.rabbit.username", "admin");
  r.SetDefault("mq.rabbit.password", "quarne");
  // A list with one element, because this key holds several brokers.
  r.SetDefault("mq.kafka.brokers", json::Value(json::Array{kDefaultKafkaBroker}));
  // 2^30 bytes, which is 1 GiB; the 64-bit type is kept for the stored default.
  r.SetDefault("mq.spool.maxBytes", std::uint64_t{1} << 30);
  r.SetDefault("pprof.enable", false);
  r.SetDefault("metrics.enable", false);
  r.SetDefault("metrics.host", "127.0.0.1");
  r.SetDefault("metrics.port", 9464);
}

// An empty result means success, but also a version request, where `out` is untouched; callers
// must look at `options` to tell them apart. Command-line errors carry status 2 and the usage
// text, later ones status 1 and no usage.
std::optional<StartupFailure> LoadConfig(const std::string& program,
                                         const std::vector<std::string>& args, ConfigReader& reader,
                                         Config& out, StartupOptions* options) {
  // 1. Flags.
  FlagSet flags(program);
  flags.String("project", "default", "项目id");
  flags.String("serviceId", "", "服务id");
  flags.String("groupId", "", "组id");
  flags.String("config", "./etc/", "配置文件");
  flags.Bool("version", "打印版本(程序、构建提交与所用库的版本)后退出");
  flags.Bool("check", "只检查配置(不连接任何服务, 不写任何文件), 打印生效的配置后退出");
  flags.String("check-start", "", "随--check: 再检查一份启动配置(JSON文件), 逐表报告脚本与订阅");
  if (auto err = flags.Parse(args)) {
    if (err.Is(FlagSet::ErrHelp())) return StartupFailure{2, std::string(), flags.Usage()};
    return StartupFailure{2, err.Text(), flags.Usage()};
  }
  StartupOptions asked{flags.On("version"), flags.On("check"), flags.Lookup("check-start")->value};
  // A start configuration to check is a check of its own.
  if (!asked.check_start.empty()) asked.check = true;
  // Handed out before the steps that can still fail, so the caller knows the requested mode even
  // when a failure comes back.
  if (options != nullptr) *options = asked;
  // Leaves before any configuration is read, so a broken file can't prevent printing the version.
  if (asked.version) return std::nullopt;
  // 2-3. Defaults and the environment (the reader's default lookup).
  RegisterDefaults(reader);
  // 5. Flags as sources of their keys.
  for (const char* name : {"project", "serviceId", "groupId", "config"}) {
    if (auto err = reader.BindFlag(name, flags, name)) {
      return StartupFailure{1, "读取命令行参数错误, " + err.Text(), std::string()};
    }
  }
  // 4, 6. The file, from the directory named by the flag itself.
  if (auto err = reader.ReadConfigFile(flags.Lookup("config")->value)) {
    return StartupFailure{1, "读取配置错误, " + err.Text(), std::string()};
  }
  // 7. Decode.
  if (auto err = reader.Unmarshal(out)) {
    return StartupFailure{1, "配置解析错误:  " + err.Text(), std::string()};
  }
  // Runs on the decoded settings, after all sources have been merged.
  if (auto err = CheckSettings(out)) {
    return StartupFailure{1, "配置解析错误:  " + err.Text(), std::string()};
  }
  return std::nullopt;
}

StartupOptions ReadStartupConfig(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "driver";
  StartupOptions options;
  if (auto failure = LoadConfig(program, args, MutableStartupReader(), Cfg, &options)) {
    if (options.check && failure->usage.empty()) failure->status = 1;
    if (!failure->text.empty()) {
      // Configuration failures get a timestamped line; command-line errors are printed bare, with
      // the usage after them. A help request has no error text, so only the usage appears.
      if (failure->usage.empty()) {
        WritePlainLine(failure->text);
      } else {
        std::fprintf(stderr, "%s\n", failure->text.c_str());
      }
    }
    if (!failure->usage.empty()) std::fputs(failure->usage.c_str(), stderr);
    std::fflush(stderr);
    // Skips static destructors and atexit handlers, and need not flush stdio, hence the explicit
    // flush before it.
    std::_Exit(failure->status);
  }
  return options;
}

}  // namespace sdk::driver
