// Process entry of the MQTT client driver.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/services/check_command.h"
#include "internal/services/driver_settings.h"
#include "internal/services/mqtt_client_driver.h"
#include "jslib/vm.h"
#include "sdk/driver/app.h"
#include "sdk/driver/build_info.h"
#include "sdk/driver/signals.h"
#include "sdk/driver/startup.h"
#include "utils/fd_limit.h"

namespace {

// Every start request replaces the tables' threads, and each new thread may take a malloc arena
// of its own (up to 8 per core): memory freed in one arena and asked for in another kept the
// resident size climbing for the first thirty or so starts. A few arenas keep it flat, at no
// measurable cost in throughput. MALLOC_ARENA_MAX, when set, still decides.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(cores / 2, 2u, 8u)));
}
}  // namespace

int main(int argc, char** argv) {
  using namespace sdk::driver;
  LimitMallocArenas();
  // Before any thread exists, so that every thread inherits the mask and the start-up thread
  // alone takes the termination signals.
  BlockTerminationSignals();
  StartSignalWatcher();
  const StartupOptions options = ReadStartupConfig(argc, argv);
  if (options.version) {
    auto components = LibraryVersions();
    components.insert(components.begin(), {"script engine", jslib::EngineVersion()});
    std::fputs(VersionText("mqtt-driver", components).c_str(), stdout);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (options.check) {
    const int status = internal::services::RunCheck(options.check_start);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  WritePlainLine(std::string("版本:  ") + ProgramVersion());
  // Every table's broker connection takes a descriptor: the usual soft limit of 1,024 left a
  // plant's tables unconnected.
  const auto nofile = utils::RaiseOpenFilesLimit();
  WritePlainLine("打开文件数上限: " + std::to_string(nofile.before) + " -> " +
                 std::to_string(nofile.now) + " (硬限制 " + std::to_string(nofile.hard) + ")");

  auto made = NewApp(Cfg);
  if (!made.ok()) {
    WritePlainLine(made.error().Text());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  SetStartupStop([a = made.value().get()] { a->Release(); });
  // The script engine's start-up image is made here, not on the first start request.
  jslib::Init();
  if (auto err = internal::services::ApplyScriptSettings()) {
    WritePlainLine(err.Text());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  internal::services::MqttClientDriver driver;
  made.value()->Start(driver);
}
