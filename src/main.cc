// Process entry of the MQTT client driver.

#include <cstdio>
#include <cstdlib>

#include "internal/services/mqtt_client_driver.h"
#include "jslib/vm.h"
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
  // Before any thread exists, so that every thread inherits the mask and the start-up thread
  // alone takes the termination signals.
  BlockTerminationSignals();
  StartSignalWatcher();
  ReadStartupConfig(argc, argv);
  WritePlainLine(std::string("版本:  ") + VERSION);

  auto made = NewApp(Cfg);
  if (!made.ok()) {
    WritePlainLine(made.error().Text());
    std::fflush(nullptr);
    std::_Exit(2);
  }
  SetStartupStop([a = made.value().get()] { a->Release(); });
  // The script engine's start-up image is made here, not on the first start request.
  jslib::Init();
  internal::services::MqttClientDriver driver;
  made.value()->Start(driver);
}
