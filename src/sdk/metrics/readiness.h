#pragma once
// Readiness for orchestrators: named checks (the manager link, the bus, the tables), each
// asked when /readyz is requested. Ready when every check is.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sdk/metrics/registration.h"

namespace sdk::metrics {

struct Check {
  bool ready = true;
  std::string reason;                        // why not, when not
  std::map<std::string, std::string> items;  // the parts that are not ready (a table each), why
};

class Readiness {
 public:
  Readiness() = default;
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  static Readiness& Default();

  // A check runs under the set's lock: it must not take a lock held while it is dropped.
  [[nodiscard]] Registration Add(const std::string& name, std::function<Check()> check);

  struct Report {
    bool ready = false;
    std::string body;  // JSON: {"ready":…, "checks":{name:{"ready":…, "reason":…, …}}}
  };
  // Not ready when no check is registered: nothing has started yet.
  Report Run() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<Check()>> checks_;  // guarded by mu_
};

}  // namespace sdk::metrics
