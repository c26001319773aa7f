/*
 * Converts between raw bytes and padded Base64 text. Encoding appends to the caller's string,
 * while decoding replaces the caller's vector and looks symbols up in an inverse table built from
 * the same alphabet.
 */
#include "json/base64.h"

namespace json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of each alphabet character, -1 for any other byte value.
struct DecodeTable {
  signed char v[256];
  constexpr DecodeTable() : v() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

void Base64Encode(std::string& out, const std::uint8_t* data, size_t size) {
  size_t start = out.size();
  // Each started group of 3 bytes takes 4 characters: 4 bytes need 8, none need 0.
  out.resize(start + (size + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t n =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = kAlphabet[(n >> 6) & 63];
    *p++ = kAlphabet[n & 63];
  }
  if (i < size) {
    // One or two bytes remain: 0x4D becomes TQ==, and 0x4D 0x61 becomes TWE=.
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
}

bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int quantum = 0;  // symbols of the current 4-symbol group, padding included
  int pad = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding only in the last two places of a group.
      if (quantum < 2) return false;
      ++pad;
      ++quantum;
      if (quantum == 4) quantum = 0;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    signed char v = kDecode.v[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    // Six bits come in per symbol and a byte goes out once 8 are held: T and Q are 19 and 16, so
    // acc is 1232 and 1232 >> 4 is 0x4D.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
    quantum = (quantum + 1) % 4;
  }
  // An open group means missing padding: TQ alone is refused, though out already holds its byte.
  if (quantum != 0) return false;
  return pad <= 2;
}

}  // namespace json
