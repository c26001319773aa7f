#pragma once
// Records the driver sends to the manager on its own account: events, command logs and
// record updates.

#include <cstdint>
#include <map>
#include <string>

#include "json/codec.h"
#include "json/value.h"

namespace sdk::driver::entity {

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  std::int64_t UnixTime = 0;  // passed through as the caller gives it
  json::Value Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Event, Table, "table"), JSON_FIELD(Event, ID, "id"),
                           JSON_FIELD(Event, EventID, "eventId"),
                           JSON_FIELD(Event, UnixTime, "time"), JSON_FIELD(Event, Data, "data"));
  }
};

// The outcome of one command execution.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::int64_t UnixTime = 0;
  std::string Desc;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Log, SerialNo, "serialNo"), JSON_FIELD(Log, Status, "status"),
                           JSON_FIELD(Log, UnixTime, "time"), JSON_FIELD(Log, Desc, "desc"));
  }
};

struct TableData {
  std::string TableID;
  std::string ID;
  std::map<std::string, json::Value> Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(TableData, TableID, "table"), JSON_FIELD(TableData, ID, "id"),
                           JSON_FIELD(TableData, Data, "data"));
  }
};

}  // namespace sdk::driver::entity
