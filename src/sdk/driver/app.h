#pragma once
// The framework's application object, made once by NewApp after the configuration is read.

#include <memory>

#include "errors/error.h"
#include "sdk/driver/config.h"
#include "sdk/driver/diagnostics.h"

namespace sdk::driver {

class app {
 public:
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Ends what NewApp started (the diagnostics listener). Safe to call twice.
  void Stop();

 private:
  friend errors::Result<std::unique_ptr<app>> NewApp(Config& cfg);
  app() = default;

  std::unique_ptr<DiagnosticsListener> diagnostics_;
};

// Checks the identity, fills the logger's service identity, initialises the logger, logs the
// configuration (passwords masked) and starts the diagnostics listener when enabled. An error
// means start-up is abandoned: its text is the message for standard error.
errors::Result<std::unique_ptr<app>> NewApp(Config& cfg);

}  // namespace sdk::driver
