#pragma once
// The stored-value cache of point writing: the last value the range policy marked for saving,
// per "table__device__point". Read and written from many threads; entries are never removed.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace sdk::driver {

class ValueCache {
 public:
  std::optional<double> Get(const std::string& key) const {
    const Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, double value) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    s.values[key] = value;
  }

 private:
  // Striped so that parse workers of different devices rarely meet on one lock.
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, double> values;  // guarded by mu
  };
  static constexpr size_t kShards = 32;
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace sdk::driver
