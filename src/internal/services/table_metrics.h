#pragma once
// The series of one model table (label `table`), kept by its client so that every update is
// one atomic operation. A table started again continues its series; Forget drops them when the
// table is no longer configured.

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/metrics/counter.h"
#include "sdk/metrics/histogram.h"

namespace internal::services {

// Why a message gave no records: the `kind` label of the parse error series.
enum class ParseErrorKind { kScript, kTimeout, kInvalid, kCopy, kEmpty, kMemory };
// Why a received message was never parsed: the `reason` label of the unparsed series.
enum class UnparsedReason { kNoVm, kStopped };

struct TableMetrics {
  explicit TableMetrics(const std::string& table);

  // Every series of `table` leaves the exposition.
  static void Forget(const std::string& table);

  void ParseError(ParseErrorKind kind) const;
  void Unparsed(UnparsedReason reason, std::uint64_t n = 1) const;

  using Counter = std::shared_ptr<sdk::metrics::Counter>;
  Counter received;
  Counter parsed;
  Counter unmatched;
  Counter points_written;
  Counter write_errors;
  Counter overflow_dropped;
  Counter script_timeouts;
  Counter parse_errors[6];                           // by ParseErrorKind
  std::shared_ptr<sdk::metrics::Histogram> latency;  // broker receipt to bus publish, per point
  std::shared_ptr<sdk::metrics::Gauge> broker_connected;
  Counter broker_reconnects;
  Counter commands_sent;
  Counter command_resends;
  Counter commands_answered;
  Counter commands_given_up;
  Counter vms_created;
  std::shared_ptr<sdk::metrics::Histogram> vm_creation;
  Counter memory_hits;
  Counter vms_remade;
  std::shared_ptr<sdk::metrics::Gauge> quarantined;
  Counter responses_dropped;
  Counter resends_skipped;
  Counter unparsed[2];  // by UnparsedReason
};

}  // namespace internal::services
