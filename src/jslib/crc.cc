/*
 * Computes reflected CRCs of 16, 32 and 64 bits, one byte at a time. Each checksum gets a
 * 256-entry table, runs the shared loop from an all-ones register and, for 32 and 64 bits, inverts
 * the result. Tables by polynomial sit in a map that is replaced as a whole when one is added.
 */
#include "jslib/crc.h"

namespace jslib {

template <class T>
typename CrcTables<T>::Table CrcTables<T>::Build(T poly) {
  Table t{};
  for (unsigned i = 0; i < 256; ++i) {
    T v = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit)
      v = (v & 1) != 0 ? static_cast<T>((v >> 1) ^ poly) : static_cast<T>(v >> 1);
    t[i] = v;
  }
  return t;
}

template <class T>
const typename CrcTables<T>::Table& CrcTables<T>::computeIfAbsent(T poly) {
  auto tabs = tabs_.load(std::memory_order_acquire);
  if (auto it = tabs->find(poly); it != tabs->end()) return *it->second;
  std::lock_guard lock(lock_);
  // Another thread may have added the table while this one waited for the lock.
  tabs = tabs_.load(std::memory_order_acquire);
  if (auto it = tabs->find(poly); it != tabs->end()) return *it->second;
  auto table = std::make_shared<const Table>(Build(poly));
  // Readers may still hold the old map, so the entry goes into a copy.
  auto next = std::make_shared<Map>(*tabs);
  next->emplace(poly, table);
  tabs_.store(std::move(next), std::memory_order_release);
  return *table;  // kept alive by every later map: tables are never removed
}

template class CrcTables<std::uint16_t>;
template class CrcTables<std::uint32_t>;
template class CrcTables<std::uint64_t>;

namespace {

template <class T>
T Reflected(const std::array<T, 256>& table, std::span<const std::uint8_t> data, T reg) {
  // The register's low byte XORed with the data byte picks the entry.
  for (std::uint8_t b : data) reg = static_cast<T>((reg >> 8) ^ table[(reg ^ b) & 0xFF]);
  return reg;
}

}  // namespace

std::uint16_t Crc16::Checksum(std::span<const std::uint8_t> data, std::uint16_t poly) {
  return Reflected<std::uint16_t>(tables_.computeIfAbsent(poly), data, 0xFFFF);
}

std::uint32_t Crc32::Checksum(std::span<const std::uint8_t> data, std::uint32_t poly) {
  // Empty data gives 0, the inverse of the preset.
  return ~Reflected<std::uint32_t>(tables_.computeIfAbsent(poly), data, 0xFFFFFFFFu);
}

std::uint64_t Crc64::Checksum(std::span<const std::uint8_t> data, std::uint64_t poly) {
  return ~Reflected<std::uint64_t>(tables_.computeIfAbsent(poly), data, ~std::uint64_t{0});
}

const std::array<std::uint16_t, 256>& CrcModbus::Table() {
  static const auto table = CrcTables<std::uint16_t>::Build(0xA001);
  return table;
}

std::uint16_t CrcModbus::Checksum(std::span<const std::uint8_t> data) {
  return Reflected<std::uint16_t>(Table(), data, 0xFFFF);
}

}  // namespace jslib
