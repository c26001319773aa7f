/*
 * Holds named checks and folds their answers into one verdict with a JSON body. Add and the
 * Registration it returns change the map under the same mutex that Run holds while calling the
 * checks, so dropping a check waits for a run in progress.
 */
#include "sdk/metrics/readiness.h"

#include "json/json.h"

namespace sdk::metrics {

Readiness& Readiness::Default() {
  static Readiness* readiness = new Readiness();  // never destroyed, like the registry
  return *readiness;
}

Registration Readiness::Add(const std::string& name, std::function<Check()> check) {
  std::lock_guard lock(mu_);
  // A name already present has its check replaced.
  checks_[name] = std::move(check);
  return Registration([this, name] {
    std::lock_guard lock(mu_);
    checks_.erase(name);
  });
}

Readiness::Report Readiness::Run() const {
  Report report;
  json::Object checks;
  {
    std::lock_guard lock(mu_);
    // Starting from false for an empty map matters, since the loop can only turn the verdict from
    // true to false.
    report.ready = !checks_.empty();
    for (const auto& [name, fn] : checks_) {
      // Called even after an earlier check has failed, so the body explains each one.
      const Check c = fn();
      json::Object entry{{"ready", json::Value(c.ready)}};
      if (!c.reason.empty()) entry.Set("reason", json::Value(c.reason));
      if (!c.items.empty()) {
        json::Object items;
        for (const auto& [item, why] : c.items) items.Set(item, json::Value(why));
        entry.Set("notReady", json::Value(std::move(items)));
      }
      checks.Set(name, json::Value(std::move(entry)));
      report.ready = report.ready && c.ready;
    }
  }
  // Taken before checks is moved into the body.
  const bool none = checks.empty();
  json::Object body{{"ready", json::Value(report.ready)},
                    {"checks", json::Value(std::move(checks))}};
  if (none) body.Set("reason", json::Value("starting"));
  auto text = json::Marshal(json::Value(std::move(body)));
  report.body = text.ok() ? std::move(*text) : "{}";
  return report;
}

}  // namespace sdk::metrics
