#pragma once
// Name-based UUIDs (RFC 4122, version 3: MD5).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

using Uuid = std::array<std::uint8_t, 16>;

// The namespace of ISO object identifiers, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
extern const Uuid kNameSpaceOID;

Uuid NewMD5(const Uuid& space, std::string_view name);
// Canonical form: lower case, 8-4-4-4-12.
std::string UuidString(const Uuid& id);

}  // namespace utils
