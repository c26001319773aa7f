/*
 * Maps a message key to a Kafka partition in several interchangeable ways, and wraps each way in
 * the callback object that librdkafka calls for a produced message. NewPartitioner picks the
 * wrapper: KeyHash carries a pointer to one of the three hash functions, while RoundRobin ignores
 * the key and counts. Equal keys share a partition only while the hash choice and the partition
 * count stay the same.
 */
#include "sdk/conn/mq/kafka_partitioner.h"

#include <zlib.h>

#include <cstdlib>
#include <random>

namespace sdk::conn::mq {

std::uint32_t Fnv1a32(std::string_view key) {
  std::uint32_t h = 2166136261u;
  // The byte is read as unsigned, so bytes above 0x7f, as in UTF-8 text, are not sign-extended
  // into the hash.
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::int32_t HashPartition(std::string_view key, std::int32_t partitions) {
  // Signed remainder first, then the sign dropped (as opposed to clearing the sign bit).
  const auto signed_hash = static_cast<std::int32_t>(Fnv1a32(key));
  // With signed hash -7 and 4 partitions the remainder is -3, giving partition 3;
  // ReferenceHashPartition clears the sign bit instead and gives 2147483641 % 4 = 1. The two are
  // not interchangeable.
  const std::int32_t p = signed_hash % partitions;
  return p < 0 ? -p : p;
}

std::int32_t ReferenceHashPartition(std::string_view key, std::int32_t partitions) {
  return static_cast<std::int32_t>(Fnv1a32(key) & 0x7fffffffu) % partitions;
}

std::int32_t CRC32Partition(std::string_view key, std::int32_t partitions) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(key.data()),
                          static_cast<uInt>(key.size()));
  // The division stays unsigned, so a CRC with its top bit set cannot give a negative partition.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(crc) %
                                   static_cast<std::uint32_t>(partitions));
}

namespace {

std::int32_t RandomPartition(std::int32_t partitions) {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(partitions));
}

class KeyHash : public RdKafka::PartitionerCb {
 public:
  using Fn = std::int32_t (*)(std::string_view, std::int32_t);
  explicit KeyHash(Fn fn) : fn_(fn) {}
  std::int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key,
                              std::int32_t partitions, void*) override {
    // The hash functions divide by the count without checking it, so zero must stop here.
    if (partitions <= 0) return 0;
    // Only a missing key is random; an empty but present key is hashed.
    if (key == nullptr) return RandomPartition(partitions);
    return fn_(*key, partitions);
  }

 private:
  Fn fn_;
};

class RoundRobin : public RdKafka::PartitionerCb {
 public:
  std::int32_t partitioner_cb(const RdKafka::Topic*, const std::string*, std::int32_t partitions,
                              void*) override {
    if (partitions <= 0) return 0;
    // The counter is atomic, so concurrent callers draw different numbers, and it is unsigned, so
    // it wraps to 0 without a negative remainder.
    return static_cast<std::int32_t>(next_.fetch_add(1) % static_cast<std::uint32_t>(partitions));
  }

 private:
  std::atomic<std::uint32_t> next_{0};
};

}  // namespace

std::unique_ptr<RdKafka::PartitionerCb> NewPartitioner(const std::string& balancer) {
  if (balancer == "CRC32Balancer") return std::make_unique<KeyHash>(&CRC32Partition);
  if (balancer == "ReferenceHash") return std::make_unique<KeyHash>(&ReferenceHashPartition);
  if (balancer == "Murmur2Balancer") return std::make_unique<RoundRobin>();
  return std::make_unique<KeyHash>(&HashPartition);
}

}  // namespace sdk::conn::mq
