#pragma once
// Requests and results of the debug proxy, and the script log lines a debug run collects.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/config.h"
#include "json/codec.h"
#include "json/value.h"

namespace internal::model {

// One captured script log line.
struct Syslog {
  std::string Level;  // "DEBUG", "INFO", "WARN" or "ERROR"
  std::string Time;   // local time, RFC 3339 with up to nine fraction digits
  std::string Msg;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Syslog, Level, "level"), JSON_FIELD(Syslog, Time, "time"),
                           JSON_FIELD(Syslog, Msg, "msg"));
  }
};

struct ValueValidRet {
  bool Valid = false;
  std::vector<std::string> Desc;  // one text per violation; empty when valid
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(ValueValidRet, Valid, "valid"),
                           JSON_FIELD(ValueValidRet, Desc, "desc"));
  }
};

struct DebugParseReq {
  std::string Topic;
  std::string Payload;
  std::string Script;
  // The message's MQTT 5 properties, as a script gets them (correlationData as text).
  std::optional<json::Value> Props;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(DebugParseReq, Topic, "topic"), JSON_FIELD(DebugParseReq, Payload, "payload"),
        JSON_FIELD(DebugParseReq, Script, "javascript"), JSON_FIELD(DebugParseReq, Props, "props"));
  }
};

struct DebugParseResult {
  std::vector<Syslog> Logs;
  std::vector<std::optional<ParseResult>> Value;
  std::optional<ValueValidRet> ValueValid;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DebugParseResult, Logs, "logs"),
                           JSON_FIELD(DebugParseResult, Value, "value"),
                           JSON_FIELD_OMIT(DebugParseResult, ValueValid, "valueValid"));
  }
};

struct DebugCommandReq {
  Cmd Command;
  std::string Script;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DebugCommandReq, Command, "command"),
                           JSON_FIELD(DebugCommandReq, Script, "javascript"));
  }
};

struct DebugCmdResult {
  std::vector<Syslog> Logs;
  std::map<std::string, json::Value> Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DebugCmdResult, Logs, "logs"),
                           JSON_FIELD(DebugCmdResult, Value, "value"));
  }
};

}  // namespace internal::model
