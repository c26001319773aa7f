// Process entry of the MQTT client driver.

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/signals.h"
#include "sdk/driver/startup.h"

#ifndef MQTT_DRIVER_VERSION
#define MQTT_DRIVER_VERSION "unknown"
#endif

namespace {
constexpr const char* VERSION = MQTT_DRIVER_VERSION;
}

int main(int argc, char** argv) {
  using namespace sdk::driver;
  // Before any thread exists, so that every thread inherits the mask.
  BlockTerminationSignals();
  ReadStartupConfig(argc, argv);
  WritePlainLine(std::string("版本:  ") + VERSION);

  auto made = NewApp(Cfg);
  if (!made.ok()) {
    WritePlainLine(made.error().Text());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  std::unique_ptr<app> application = std::move(made).value();

  // Held until SIGTERM or SIGINT; later signals stay blocked and change nothing.
  int sig = WaitForTerminationSignal();
  application->Stop();
  logger::Debugf("关闭服务: 信号=%v", SignalDescription(sig));
  std::fflush(nullptr);
  std::_Exit(0);
}
