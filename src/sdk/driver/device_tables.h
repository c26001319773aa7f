#pragma once
// Which tables list each device, as the latest start configuration says. Replaced whole by
// every start request; readers see either the old or the new content, never a mix.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "errors/error.h"

namespace sdk::driver {

class DeviceTables {
 public:
  struct Snapshot {
    std::unordered_map<std::string, std::string> cacheConfig;               // device → a table
    std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;  // device → all tables
  };

  void Replace(std::shared_ptr<const Snapshot> snapshot);
  std::shared_ptr<const Snapshot> Get() const;

  // The table of a device for a call that named none: "传入表id为空且未在配置中找到" when no
  // table lists it, "传入表id为空且在配置中找到多个表id" when several do.
  errors::Result<std::string> ResolveTable(const std::string& device) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_ = std::make_shared<const Snapshot>();  // guarded by mu_
};

}  // namespace sdk::driver
