#pragma once
// Table-driven CRCs for scripts. Tables are built once per polynomial on first use and kept for
// the life of the owning object; lookups take no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace jslib {

template <class T>
class CrcTables {
 public:
  using Table = std::array<T, 256>;
  // The reflected table of `poly`: entry i is i shifted right eight times, XORed with `poly`
  // whenever a 1 bit falls out.
  const Table& computeIfAbsent(T poly);
  static Table Build(T poly);

 private:
  using Map = std::map<T, std::shared_ptr<const Table>>;
  std::atomic<std::shared_ptr<const Map>> tabs_{std::make_shared<const Map>()};
  std::mutex lock_;  // taken only to build a missing table
};

// CRC-16 with the register preset to 0xFFFF and no final XOR, over the reflected table of the
// polynomial (so 0xA001 gives CRC-16/MODBUS).
class Crc16 {
 public:
  std::uint16_t Checksum(std::span<const std::uint8_t> data, std::uint16_t poly);

 private:
  CrcTables<std::uint16_t> tables_;
};

// Reflected CRC-32, polynomial in reversed bit order (0xEDB88320 for IEEE 802.3).
class Crc32 {
 public:
  std::uint32_t Checksum(std::span<const std::uint8_t> data, std::uint32_t poly);

 private:
  CrcTables<std::uint32_t> tables_;
};

// Reflected CRC-64, polynomial in reversed bit order (0xD800000000000000 for ISO 3309).
class Crc64 {
 public:
  std::uint64_t Checksum(std::span<const std::uint8_t> data, std::uint64_t poly);

 private:
  CrcTables<std::uint64_t> tables_;
};

// CRC-16/MODBUS over one fixed process-wide table.
class CrcModbus {
 public:
  static std::uint16_t Checksum(std::span<const std::uint8_t> data);
  static const std::array<std::uint16_t, 256>& Table();
};

}  // namespace jslib
