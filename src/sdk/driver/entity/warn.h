/*
 * Warnings and recoveries, each in two forms: one with an optional ZonedTime, and a Send form
 * whose time is a plain string. Warn names its table and record by two flat ids, while WarnSend
 * nests them as objects. Both forms share WarnTag for the data points involved. The types hold
 * data only, so a field added to one form has to be added to the other by hand.
 */
#pragma once
// Warnings (alarms) and their recoveries.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/zoned_time.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::entity {

// A data point of a warning: the fields of Tag at the same level, then its value.
struct WarnTag : Tag {
  json::Value Value;
  // The base tuple is joined with the extra entry, so the keys of the tag and "value" sit side by
  // side in one object rather than in a nested one. A field added to Tag::JsonFields shows up here
  // without further change.
  static constexpr auto JsonFields() {
    return std::tuple_cat(Tag::JsonFields(), std::make_tuple(JSON_FIELD(WarnTag, Value, "value")));
  }
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  // The JSON key is "type", not the member's name.
  std::optional<std::vector<std::string>> WarningType;
  std::string Processed;
  std::optional<json::ZonedTime> Time;  // absent: now
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Warn, ID, "id"), JSON_FIELD(Warn, TableId, "tableId"),
                           JSON_FIELD(Warn, TableDataId, "tableDataId"),
                           JSON_FIELD(Warn, Level, "level"), JSON_FIELD(Warn, Ruleid, "ruleid"),
                           JSON_FIELD(Warn, Fields, "fields"),
                           JSON_FIELD(Warn, WarningType, "type"),
                           JSON_FIELD(Warn, Processed, "processed"), JSON_FIELD(Warn, Time, "time"),
                           JSON_FIELD(Warn, Alert, "alert"), JSON_FIELD(Warn, Status, "status"),
                           JSON_FIELD(Warn, Handle, "handle"), JSON_FIELD(Warn, Desc, "desc"));
  }
};

struct WarnTable {
  std::string ID;
  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(WarnTable, ID, "id")); }
};

// The record a warning belongs to; it repeats the table's id under "table" beside its own "id".
struct WarnTableData {
  std::string TableID;
  std::string ID;
  std::optional<std::map<std::string, json::Value>> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WarnTableData, TableID, "table"),
                           JSON_FIELD(WarnTableData, ID, "id"),
                           JSON_FIELD(WarnTableData, Data, "data"));
  }
};

// Differs from Warn in three places. Where Warn has "tableId":"t1" and "tableDataId":"d1", this
// has "table":{"id":"t1"} and "tableData":{"table":"t1","id":"d1"}, and Time is text that cannot
// be absent, only empty. The other keys are the same in both.
struct WarnSend {
  std::string ID;
  WarnTable Table;
  WarnTableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  std::string Processed;
  std::string Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(WarnSend, ID, "id"), JSON_FIELD(WarnSend, Table, "table"),
        JSON_FIELD(WarnSend, TableData, "tableData"), JSON_FIELD(WarnSend, Level, "level"),
        JSON_FIELD(WarnSend, Ruleid, "ruleid"), JSON_FIELD(WarnSend, Fields, "fields"),
        JSON_FIELD(WarnSend, WarningType, "type"), JSON_FIELD(WarnSend, Processed, "processed"),
        JSON_FIELD(WarnSend, Time, "time"), JSON_FIELD(WarnSend, Alert, "alert"),
        JSON_FIELD(WarnSend, Status, "status"), JSON_FIELD(WarnSend, Handle, "handle"),
        JSON_FIELD(WarnSend, Desc, "desc"));
  }
};

struct WarnRecoveryData {
  std::optional<json::ZonedTime> Time;  // absent: now
  std::optional<std::vector<WarnTag>> Fields;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WarnRecoveryData, Time, "recoveryTime"),
                           JSON_FIELD(WarnRecoveryData, Fields, "recoveryFields"));
  }
};

struct WarnRecovery {
  // A list, so one recovery can name several warnings that share the same time and fields.
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryData Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WarnRecovery, ID, "id"),
                           JSON_FIELD(WarnRecovery, Data, "data"));
  }
};

// Same keys as WarnRecoveryData, but the time is a string, so "absent: now" has no counterpart
// here.
struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<WarnTag>> Fields;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WarnRecoveryDataSend, Time, "recoveryTime"),
                           JSON_FIELD(WarnRecoveryDataSend, Fields, "recoveryFields"));
  }
};

struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryDataSend Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(WarnRecoverySend, ID, "id"),
                           JSON_FIELD(WarnRecoverySend, Data, "data"));
  }
};

}  // namespace sdk::driver::entity
