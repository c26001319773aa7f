/*
 * Reduces a table to two SHA-256 digests and decides from them how much of a running table must
 * change. The settings digest covers the settings' JSON and the TLS files, and the whole digest is
 * built on top of it. A failure on the way leaves the fingerprint invalid, which Compare answers
 * with a rebuild.
 */
#include "internal/services/table_fingerprint.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/services/broker_session.h"
#include "json/json.h"

namespace internal::services {
namespace {

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = md_ != nullptr && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  }
  // Each part with its length, so that no two sequences of parts hash alike.
  void Add(std::string_view part) {
    // The parts "ab", "c" go in as "2:ab1:c" but "a", "bc" as "1:a2:bc".
    const std::string length = std::to_string(part.size()) + ":";
    ok_ = ok_ && EVP_DigestUpdate(md_.get(), length.data(), length.size()) == 1 &&
          EVP_DigestUpdate(md_.get(), part.data(), part.size()) == 1;
  }
  bool Finish(TableFingerprint::Digest& out) {
    unsigned int n = 0;
    // ok_ stays false after any failed step, so callers of Add need check only this result.
    ok_ = ok_ && EVP_DigestFinal_ex(md_.get(), out.data(), &n) == 1 && n == out.size();
    return ok_;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  bool ok_ = false;
};

// The files the table's connection reads, by their contents; a file that cannot be read by
// its error, which a rebuild then reports.
void AddTlsFiles(Sha256& h, const model::Settings& s) {
  if (s.Ssl != "true" || s.CertType.value_or("") != "Self signed") return;
  for (const auto& path : {s.CaFile, s.ClientCertFile, s.ClientKeyFile}) {
    if (!path || path->empty()) {
      // A placeholder keeps the three positions apart: the same file set as CaFile or as
      // ClientCertFile hashes differently.
      h.Add("-");
      continue;
    }
    auto content = ReadTlsFile(*path);
    // The tag keeps a file whose contents happen to equal an error text distinct from that error.
    h.Add(content.ok() ? "file" : "error");
    h.Add(content.ok() ? std::string_view(*content) : std::string_view(content.error().Text()));
  }
}

}  // namespace

TableFingerprint FingerprintOf(const model::Table& complete) {
  TableFingerprint f;
  auto settings = json::Marshal(complete.Device.Settings);
  auto whole = json::Marshal(complete);
  if (!settings.ok() || !whole.ok()) return f;
  Sha256 s;
  s.Add(*settings);
  AddTlsFiles(s, complete.Device.Settings);
  if (!s.Finish(f.settings)) return f;
  Sha256 w;
  // Through this digest a TLS file rewritten under the same path changes `whole` as well.
  w.Add(std::string_view(reinterpret_cast<const char*>(f.settings.data()), f.settings.size()));
  w.Add(*whole);
  f.valid = w.Finish(f.whole);
  return f;
}

TableChange Compare(const TableFingerprint& running, const TableFingerprint& next) {
  // Validity comes first: two fingerprints that were never filled in have equal zeroed digests and
  // would otherwise pass as kKept.
  if (!running.valid || !next.valid || running.settings != next.settings) {
    return TableChange::kRebuilt;
  }
  return running.whole == next.whole ? TableChange::kKept : TableChange::kUpdated;
}

}  // namespace internal::services
