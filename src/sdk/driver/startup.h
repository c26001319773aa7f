#pragma once
// Start-up reading: flags, environment variables, the file `config` and the built-in defaults
// into `Cfg`. Runs on the start-up thread before any other thread exists.

#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/config.h"
#include "sdk/driver/config_reader.h"

namespace sdk::driver {

// How start-up ends early: the text for standard error and the exit status.
struct StartupFailure {
  int status = 1;
  std::string text;   // one line, without the time prefix
  std::string usage;  // the usage listing, printed after the text (flag errors)
};

// What the command line asks for besides serving.
struct StartupOptions {
  bool version = false;     // --version: print the versions and end
  bool check = false;       // --check: check the configuration and end
  std::string check_start;  // --check-start FILE: also check a start configuration
};

// Default host names of the platform's services; deployments override them.
inline constexpr const char* kDefaultManagerHost = "driver-manager";
inline constexpr const char* kDefaultMqttHost = "platform-mqtt";
inline constexpr const char* kDefaultRabbitHost = "platform-rabbitmq";
inline constexpr const char* kDefaultKafkaBroker = "platform-kafka:9092";

// Registers every built-in default of the framework's keys.
void RegisterDefaults(ConfigReader& reader);

// Reads every source into `out`. `args` are the arguments after the program name. The reader
// stays usable afterwards for keys outside `Config` (such as `vm`).
// With --version nothing is read: only `options` is filled.
std::optional<StartupFailure> LoadConfig(const std::string& program,
                                         const std::vector<std::string>& args, ConfigReader& reader,
                                         Config& out, StartupOptions* options = nullptr);

// The reader that filled `Cfg`, for keys that are read later (`vm`).
const ConfigReader& StartupReader();

// LoadConfig into `Cfg`; on failure writes the failure to standard error and ends the process
// (status 1 under --check, whatever the fault).
StartupOptions ReadStartupConfig(int argc, char** argv);

// "2006/01/02 15:04:05" in local time, as the plain start-up lines begin.
std::string PlainTimestamp();

// Writes "<time> <text>" as one line on standard error.
void WritePlainLine(const std::string& text);

}  // namespace sdk::driver
