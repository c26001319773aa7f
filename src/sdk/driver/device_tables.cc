/*
 * Holds the device-to-table configuration as a read-only snapshot behind a shared pointer; the
 * lock covers only swapping or copying that pointer, so lookups run unlocked.
 */
#include "sdk/driver/device_tables.h"

namespace sdk::driver {

// `snapshot` must not be null: ResolveTable dereferences it without a check.
void DeviceTables::Replace(std::shared_ptr<const Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const DeviceTables::Snapshot> DeviceTables::Get() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

errors::Result<std::string> DeviceTables::ResolveTable(const std::string& device) const {
  auto s = Get();
  auto one = s->cacheConfig.find(device);
  if (one == s->cacheConfig.end()) return errors::New("传入表id为空且未在配置中找到");
  // A device absent here, or with one table, still resolves; two or more make the choice
  // ambiguous.
  auto all = s->cacheConfigNum.find(device);
  if (all != s->cacheConfigNum.end() && all->second.size() > 1) {
    return errors::New("传入表id为空且在配置中找到多个表id");
  }
  return one->second;
}

}  // namespace sdk::driver
