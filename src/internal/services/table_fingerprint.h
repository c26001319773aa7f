#pragma once
// What a start compares a running table with its next definition on, so that it changes only
// what changed: digests of the merged table, one of its broker settings and script (with the
// contents of its TLS files, which can change on disk under the same names) and one of all of
// it (devices, their settings and tags, commands, table tags, project).

#include <array>

#include "internal/model/config.h"

namespace internal::services {

struct TableFingerprint {
  using Digest = std::array<unsigned char, 32>;
  Digest settings{};  // broker settings, TLS files' contents, QoS, topics, script
  Digest whole{};     // the settings' digest and everything else of the table
  bool valid = false;
};

enum class TableChange {
  kKept,     // nothing changed: the running table carries over untouched
  kUpdated,  // devices, tags or commands only: changed in place
  kRebuilt,  // the connection or the script: a new table replaces it
};

// `complete`: the table as a start builds it (instance defaults filled in, merged).
TableFingerprint FingerprintOf(const model::Table& complete);

TableChange Compare(const TableFingerprint& running, const TableFingerprint& next);

}  // namespace internal::services
