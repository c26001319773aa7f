/*
 * Creates metric families by name and renders them, with the collectors' output, into one text.
 * Render takes the registry's mutex and then each family's own, while With and Remove take only
 * the family's, so series can be made while the registry is busy elsewhere. Updates through a held
 * series pointer need neither mutex.
 */
#include "sdk/metrics/registry.h"

#include "sdk/metrics/process.h"

namespace sdk::metrics {

// Pairs names with values by position and stops at the shorter list, so a mismatch in length never
// reads past either end.
Labels FamilyBase::LabelsOf(const std::vector<std::string>& values) const {
  Labels labels;
  labels.reserve(label_names_.size());
  for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i) {
    labels.emplace_back(label_names_[i], values[i]);
  }
  return labels;
}

template <>
void Family<Counter>::Write(Exposition& out) const {
  // The header needs no lock because the name and help are const, and it is written even when the
  // family has no series yet.
  out.Family(name_, help_, "counter");
  std::lock_guard lock(mu_);
  for (const auto& [values, c] : children_) out.Sample(name_, LabelsOf(values), c->Value());
}

template <>
void Family<Gauge>::Write(Exposition& out) const {
  out.Family(name_, help_, "gauge");
  std::lock_guard lock(mu_);
  for (const auto& [values, g] : children_) out.Sample(name_, LabelsOf(values), g->Value());
}

template <>
void Family<Histogram>::Write(Exposition& out) const {
  out.Family(name_, help_, "histogram");
  std::lock_guard lock(mu_);
  for (const auto& [values, h] : children_) {
    out.Histogram(name_, LabelsOf(values), h->bounds(), h->Read());
  }
}

Registry& Registry::Default() {
  // Never destroyed: threads may still update series while the process exits.
  static Registry* registry = new Registry();
  // The registration is kept on the heap too: destroying it at exit would unregister the process
  // series.
  static Registration* process = new Registration(registry->AddCollector(&WriteProcessMetrics));
  (void)process;
  return *registry;
}

// Returns the existing family when name and kind both match, in which case the help, label names
// and factory passed now are ignored. The reference stays valid as the containers grow, because
// they hold pointers to the families.
template <class M>
Family<M>& Registry::Add(const std::string& name, const std::string& help,
                         std::vector<std::string> label_names,
                         std::function<std::shared_ptr<M>()> make) {
  std::lock_guard lock(mu_);
  auto& slot = families_[name];
  if (!slot) {
    auto made = std::make_unique<Family<M>>(name, help, std::move(label_names), std::move(make));
    Family<M>& family = *made;
    slot = std::move(made);
    return family;
  }
  if (auto* family = dynamic_cast<Family<M>*>(slot.get())) return *family;
  // The name belongs to another kind, so the caller gets a working family of the kind it asked
  // for. Asking for a gauge "x" after a counter "x" lands here, and each such request makes a new
  // one.
  strays_.push_back(
      std::make_unique<Family<M>>(name, help, std::move(label_names), std::move(make)));
  return static_cast<Family<M>&>(*strays_.back());
}

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help,
                                      std::vector<std::string> label_names) {
  return Add<Counter>(name, help, std::move(label_names),
                      [] { return std::make_shared<Counter>(); });
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help,
                                  std::vector<std::string> label_names) {
  return Add<Gauge>(name, help, std::move(label_names), [] { return std::make_shared<Gauge>(); });
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<std::string> label_names,
                                          std::vector<double> bounds) {
  // The factory keeps the bounds because it runs later, once for each new label set.
  return Add<Histogram>(name, help, std::move(label_names), [bounds = std::move(bounds)] {
    return std::make_shared<Histogram>(bounds);
  });
}

Registration Registry::AddCollector(Collector collector) {
  std::lock_guard lock(mu_);
  const int id = next_++;
  collectors_.emplace(id, std::move(collector));
  // The id is never reused, so this erases just its own collector. The captured pointer means the
  // registration must not outlive the registry.
  return Registration([this, id] {
    std::lock_guard lock(mu_);
    collectors_.erase(id);
  });
}

std::string Registry::Render() const {
  Exposition out;
  // Held for the whole rendering, and the mutex is not recursive: a collector that adds a family
  // or collector to this registry would deadlock.
  std::lock_guard lock(mu_);
  for (const auto& [name, family] : families_) family->Write(out);
  for (const auto& [id, collector] : collectors_) collector(out);
  return out.Take();
}

}  // namespace sdk::metrics
