#pragma once
// How a produced message picks its partition, by the `Balancer` setting: the key hashes the
// platform's other services use, so that one device's messages keep landing on one partition
// whichever service wrote them.

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sdk::conn::mq {

// FNV-1a, 32 bits.
std::uint32_t Fnv1a32(std::string_view key);
// "Hash" (and the default): the hash as a signed number, modulo the count, sign removed.
std::int32_t HashPartition(std::string_view key, std::int32_t partitions);
// "ReferenceHash": the hash with its sign bit cleared, modulo the count.
std::int32_t ReferenceHashPartition(std::string_view key, std::int32_t partitions);
// "CRC32Balancer": the unsigned CRC-32 (IEEE) of the key, modulo the count.
std::int32_t CRC32Partition(std::string_view key, std::int32_t partitions);

// The partitioner for a `Balancer` name (exact match; anything else is "Hash").
// "Murmur2Balancer" is round robin. Keyless messages go to a random partition under the
// three hash partitioners.
std::unique_ptr<RdKafka::PartitionerCb> NewPartitioner(const std::string& balancer);

}  // namespace sdk::conn::mq
