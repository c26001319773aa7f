#pragma once
// Standard-alphabet Base64 with padding, as byte sequences travel in JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

void Base64Encode(std::string& out, const std::uint8_t* data, size_t size);

// Strict decoding (padding required); line breaks are skipped. False on malformed input.
bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace json
