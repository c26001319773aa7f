/*
 * Hashes a namespace followed by a name with MD5 and stamps version and variant bits on the
 * digest, so the same pair gives the same id. Another function prints an id as text.
 */
#include "utils/uuid.h"

#include <openssl/evp.h>

namespace utils {

const Uuid kNameSpaceOID = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

Uuid NewMD5(const Uuid& space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  EVP_DigestUpdate(md, space.data(), space.size());
  EVP_DigestUpdate(md, name.data(), name.size());
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  Uuid id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = digest[i];
  // 0xab becomes 0x3b, so the third group of the text starts with 3.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x30);  // version 3
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string UuidString(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes go before these bytes: 32 digits and 4 dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0f];
  }
  return out;
}

}  // namespace utils
