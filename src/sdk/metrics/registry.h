#pragma once
// The process's metrics: families of labelled series, and collectors that compute series when
// scraped. Code on the hot path keeps the series it updates (a shared pointer from With), so an
// update is one atomic operation and never a lookup.
//
// Families are made once by name, by whoever asks first; asking again returns the same family,
// so a table started again continues its series. A family's series live until removed (a table
// that is no longer configured), and a removed series that someone still holds just stops being
// shown.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/metrics/counter.h"
#include "sdk/metrics/exposition.h"
#include "sdk/metrics/histogram.h"
#include "sdk/metrics/registration.h"

namespace sdk::metrics {

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  virtual void Write(Exposition& out) const = 0;

 protected:
  Labels LabelsOf(const std::vector<std::string>& values) const;

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
};

template <class M>
class Family : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         std::function<std::shared_ptr<M>()> make)
      : FamilyBase(std::move(name), std::move(help), std::move(label_names)),
        make_(std::move(make)) {}

  // The series with these label values (as many as the family has label names), made on first
  // use.
  std::shared_ptr<M> With(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    auto& slot = children_[values];
    if (!slot) slot = make_();
    return slot;
  }
  void Remove(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    children_.erase(values);
  }
  void Write(Exposition& out) const override;

 private:
  const std::function<std::shared_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<M>> children_;  // guarded by mu_
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry the listeners serve.
  static Registry& Default();

  Family<Counter>& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> label_names = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> label_names = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> label_names = {},
                                  std::vector<double> bounds = LatencyBuckets());

  // Series computed at every scrape (levels read from their owners). A collector runs under the
  // registry's lock, so it must not take a lock that is held while its registration is dropped.
  using Collector = std::function<void(Exposition&)>;
  [[nodiscard]] Registration AddCollector(Collector collector);

  // Every family (by name), then every collector's families.
  std::string Render() const;

 private:
  template <class M>
  Family<M>& Add(const std::string& name, const std::string& help,
                 std::vector<std::string> label_names, std::function<std::shared_ptr<M>()> make);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<FamilyBase>> families_;  // guarded by mu_
  std::map<int, Collector> collectors_;                          // guarded by mu_
  int next_ = 0;                                                 // guarded by mu_
  // Families asked for under a name already taken by another kind: usable, never shown.
  std::vector<std::unique_ptr<FamilyBase>> strays_;  // guarded by mu_
};

}  // namespace sdk::metrics
