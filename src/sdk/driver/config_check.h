#pragma once
// The checks start-up makes once the configuration is read, made without dialling the manager
// or the bus and without creating or writing anything: the identity, the bus settings, the
// spool directory and the listeners' addresses. Used by --check.

#include <string>
#include <vector>

#include "sdk/driver/config.h"

namespace sdk::driver {

struct Finding {
  bool fault = false;  // start-up would end (or, for a listener, serve nothing)
  std::string text;    // a fault in start-up's own words; otherwise a note
};

std::vector<Finding> CheckStartup(const Config& config);

// What NewApp refuses before anything else: the service and driver identity.
errors::Error CheckIdentity(const Config& config);

}  // namespace sdk::driver
