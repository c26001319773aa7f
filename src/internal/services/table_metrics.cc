/*
 * Registers the driver's metric families once per process and ties each table to its own series in
 * them. Building a TableMetrics looks up the series by table name and keeps the handles, through
 * which the table's parts then count. Forget goes the other way and removes a table's series from
 * the families by name. The label arrays, the enums used as indexes and the loops over them have
 * to agree, and a new family has to be added in the struct, in its registration, in the
 * constructor and in Forget.
 */
#include "internal/services/table_metrics.h"

#include "sdk/metrics/registry.h"

namespace internal::services {
namespace {

using sdk::metrics::Family;
using sdk::metrics::Registry;

// The position is the meaning: ParseError uses the enum's value as index, so a kind of value 1 is
// counted under "timeout". Reordering the names without the enum would put counts under the wrong
// label.
constexpr const char* kKinds[] = {"script", "timeout", "invalid", "copy", "empty", "memory"};
// Indexed by UnparsedReason in the same way: value 0 is "no_vm", value 1 is "stopped".
constexpr const char* kUnparsed[] = {"no_vm", "stopped"};

// References to families that the registry hands out. Get fills the struct by position, so the
// order here must be that of the Add calls there; two counters swapped would still compile and
// would count under each other's name.
struct Families {
  Family<sdk::metrics::Counter>& received;
  Family<sdk::metrics::Counter>& parsed;
  Family<sdk::metrics::Counter>& parse_errors;
  Family<sdk::metrics::Counter>& unmatched;
  Family<sdk::metrics::Counter>& points_written;
  Family<sdk::metrics::Counter>& write_errors;
  Family<sdk::metrics::Counter>& overflow_dropped;
  Family<sdk::metrics::Counter>& script_timeouts;
  Family<sdk::metrics::Histogram>& latency;
  Family<sdk::metrics::Gauge>& broker_connected;
  Family<sdk::metrics::Counter>& broker_reconnects;
  Family<sdk::metrics::Counter>& commands_sent;
  Family<sdk::metrics::Counter>& command_resends;
  Family<sdk::metrics::Counter>& commands_answered;
  Family<sdk::metrics::Counter>& commands_given_up;
  Family<sdk::metrics::Counter>& vms_created;
  Family<sdk::metrics::Histogram>& vm_creation;
  Family<sdk::metrics::Counter>& memory_hits;
  Family<sdk::metrics::Counter>& vms_remade;
  Family<sdk::metrics::Gauge>& quarantined;
  Family<sdk::metrics::Counter>& responses_dropped;
  Family<sdk::metrics::Counter>& resends_skipped;
  Family<sdk::metrics::Counter>& unparsed;
};

// The function-local static runs the registration on the first call only, and C++ makes other
// threads that arrive meanwhile wait for it. Later calls return the same struct.
const Families& Get() {
  static const Families f = [] {
    Registry& r = Registry::Default();
    // The one label of most families. Those for parse errors and unparsed messages have a second
    // one, so their series need two values, table first.
    const std::vector<std::string> t{"table"};
    return Families{
        r.AddCounter("mqtt_driver_messages_received_total",
                     "Messages received from the table's device broker.", t),
        r.AddCounter("mqtt_driver_messages_parsed_total",
                     "Messages the parse script turned into records.", t),
        r.AddCounter("mqtt_driver_parse_errors_total",
                     "Messages that gave no records, by reason (script, timeout, invalid, copy, "
                     "empty, memory).",
                     {"table", "kind"}),
        r.AddCounter("mqtt_driver_records_unmatched_total",
                     "Parsed records whose id matches no device of the table.", t),
        r.AddCounter("mqtt_driver_points_written_total", "Points published on the bus.", t),
        r.AddCounter("mqtt_driver_point_write_errors_total", "Points that could not be written.",
                     t),
        r.AddCounter("mqtt_driver_overflow_dropped_total",
                     "Messages dropped, oldest first, because the table's queue was full (its "
                     "count or its share of the queue memory).",
                     t),
        r.AddCounter("mqtt_driver_script_timeouts_total",
                     "Script handler calls ended by the script time limit.", t),
        r.AddHistogram("mqtt_driver_pipeline_latency_seconds",
                       "Time from a message's receipt from the broker to its point's publish.", t),
        r.AddGauge("mqtt_driver_broker_connected",
                   "Whether the table's device broker connection is up (1) or not (0).", t),
        r.AddCounter("mqtt_driver_broker_reconnects_total",
                     "Connections to the device broker made again after a loss.", t),
        r.AddCounter("mqtt_driver_commands_sent_total", "Commands published to devices.", t),
        r.AddCounter("mqtt_driver_command_resends_total",
                     "Commands published again after their answer did not come in time.", t),
        r.AddCounter("mqtt_driver_commands_answered_total", "Commands whose device answer arrived.",
                     t),
        r.AddCounter("mqtt_driver_commands_given_up_total",
                     "Commands whose answer never came within the retries.", t),
        r.AddCounter("mqtt_driver_script_vms_created_total", "Script engine instances created.", t),
        r.AddHistogram("mqtt_driver_script_vm_creation_seconds",
                       "Time to create and set up one script engine instance.", t),
        r.AddCounter("mqtt_driver_script_memory_limit_hits_total",
                     "Script calls of the table cut at the script memory ceiling.", t),
        r.AddCounter("mqtt_driver_script_vms_remade_total",
                     "Script VMs of the table dropped and made again from its script (memory "
                     "ceiling, or a move to an engine instance of its own).",
                     t),
        r.AddGauge("mqtt_driver_script_quarantined",
                   "Whether the table's script VMs run in engine instances of their own (1) after "
                   "a call hit the time or memory limit, or share instances (0).",
                   t),
        r.AddCounter("mqtt_driver_responses_dropped_total",
                     "Device answers dropped, oldest first, because the table's response queue "
                     "was full (its count or its share of the queue memory).",
                     t),
        r.AddCounter("mqtt_driver_command_resends_skipped_total",
                     "Command resends not made because the table's script was busy past the "
                     "resend's deadline.",
                     t),
        r.AddCounter("mqtt_driver_messages_unparsed_total",
                     "Received messages never parsed, by reason (no_vm: no script VM could be "
                     "made for them; stopped: still queued when the table stopped).",
                     {"table", "reason"}),
    };
  }();
  return f;
}

}  // namespace

// Resolves the handles up front, so that counting a message later needs no lookup by label.
TableMetrics::TableMetrics(const std::string& table) {
  const Families& f = Get();
  const std::vector<std::string> t{table};
  received = f.received.With(t);
  parsed = f.parsed.With(t);
  // The bounds 6 and 2 are the lengths of the two name arrays. A name added there is not picked up
  // until the bound is raised too, and its slot must exist in the member array.
  for (int k = 0; k < 6; ++k) parse_errors[k] = f.parse_errors.With({table, kKinds[k]});
  for (int k = 0; k < 2; ++k) unparsed[k] = f.unparsed.With({table, kUnparsed[k]});
  unmatched = f.unmatched.With(t);
  points_written = f.points_written.With(t);
  write_errors = f.write_errors.With(t);
  overflow_dropped = f.overflow_dropped.With(t);
  script_timeouts = f.script_timeouts.With(t);
  latency = f.latency.With(t);
  broker_connected = f.broker_connected.With(t);
  broker_reconnects = f.broker_reconnects.With(t);
  commands_sent = f.commands_sent.With(t);
  command_resends = f.command_resends.With(t);
  commands_answered = f.commands_answered.With(t);
  commands_given_up = f.commands_given_up.With(t);
  vms_created = f.vms_created.With(t);
  vm_creation = f.vm_creation.With(t);
  memory_hits = f.memory_hits.With(t);
  vms_remade = f.vms_remade.With(t);
  quarantined = f.quarantined.With(t);
  responses_dropped = f.responses_dropped.With(t);
  resends_skipped = f.resends_skipped.With(t);
}

// The kind is used as index without a check, so its value must lie in 0 to 5. The method can be
// const because it changes the counter behind the handle, not the handle.
void TableMetrics::ParseError(ParseErrorKind kind) const {
  parse_errors[static_cast<int>(kind)]->Inc();
}

// Adds n in one step, so a whole queue can be counted at once: with reason value 1 and n = 40 the
// "stopped" series grows by 40. The reason must be 0 or 1.
void TableMetrics::Unparsed(UnparsedReason reason, std::uint64_t n) const {
  unparsed[static_cast<int>(reason)]->Inc(n);
}

// Works from the table's name alone and reads no member. If no TableMetrics was made before, Get
// registers the families here first.
void TableMetrics::Forget(const std::string& table) {
  const Families& f = Get();
  const std::vector<std::string> t{table};
  // The braced list needs one element type, so it holds the counters with the single table label;
  // gauges, histograms and the two-label counters follow separately. A family left out of all of
  // them would go on reporting a table that is gone.
  for (auto* c : {&f.received, &f.parsed, &f.unmatched, &f.points_written, &f.write_errors,
                  &f.overflow_dropped, &f.script_timeouts, &f.broker_reconnects, &f.commands_sent,
                  &f.command_resends, &f.commands_answered, &f.commands_given_up, &f.vms_created,
                  &f.memory_hits, &f.vms_remade, &f.responses_dropped, &f.resends_skipped}) {
    // Although f is const, its members are references, and the families they refer to can still be
    // changed.
    c->Remove(t);
  }
  // Each label pair is a series of its own, so the removal goes name by name: for table "t1" first
  // ("t1", "script"), at the end ("t1", "memory"). Walking the arrays themselves takes in a new
  // name without a bound to adjust.
  for (const char* kind : kKinds) f.parse_errors.Remove({table, kind});
  for (const char* reason : kUnparsed) f.unparsed.Remove({table, reason});
  f.latency.Remove(t);
  f.vm_creation.Remove(t);
  f.broker_connected.Remove(t);
  f.quarantined.Remove(t);
}

}  // namespace internal::services
