#pragma once
// The instance configuration of a start request and the command payload of a run request.
// Keys are matched without regard to letter case (an exact match preferred); a value of the
// wrong JSON type fails the whole decode; an absent key and a null are both "absent".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "sdk/driver/entity/tag.h"

namespace internal::model {

// A data point: the framework's definition and, at the same level, how a raw value is coerced.
struct Tag : sdk::driver::entity::Tag {
  std::optional<std::string> DataType;
  // The inherited members are listed again here beside dataType, so a field added to the
  // framework's tag must be added to this tuple too before it is read for a Tag.
  static constexpr auto JsonFields() {
    using Base = sdk::driver::entity::Tag;
    return std::make_tuple(JSON_FIELD(Base, ID, "id"), JSON_FIELD(Base, Name, "name"),
                           JSON_FIELD(Base, TagValue, "tagValue"), JSON_FIELD(Base, Fixed, "fixed"),
                           JSON_FIELD(Base, Mod, "mod"), JSON_FIELD(Base, Range, "range"),
                           JSON_FIELD(Tag, DataType, "dataType"));
  }
  // Returns a reference to the framework part of this same object, not a copy, so it is valid only
  // as long as the Tag is.
  const sdk::driver::entity::Tag& Base() const { return *this; }
};

// One operation of a command definition.
struct Op {
  // A plain integer, so an explicit 0 and an absent key look the same.
  std::int64_t CommandRetryCount = 0;
  std::string Param;
  std::int64_t ResponseTimeout = 0;  // seconds
  std::string ResponseTopic;
  std::string Tag;
  std::string Topic;
  // Its key has a capital V, unlike the others here; since letter case is ignored, "value" matches
  // as well.
  json::Value Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Op, CommandRetryCount, "commandRetryCount"), JSON_FIELD(Op, Param, "param"),
        JSON_FIELD(Op, ResponseTimeout, "responseTimeout"),
        JSON_FIELD(Op, ResponseTopic, "responseTopic"), JSON_FIELD(Op, Tag, "tag"),
        JSON_FIELD(Op, Topic, "topic"), JSON_FIELD(Op, Value, "Value"));
  }
};

struct TableCommand {
  std::string Name;
  std::vector<Op> Ops;
  std::map<std::string, json::Value> Params;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(TableCommand, Name, "name"),
                           JSON_FIELD(TableCommand, Ops, "ops"),
                           JSON_FIELD(TableCommand, Params, "params"));
  }
};

// Broker connection and script of an instance or a table.
struct Settings {
  std::string Server;
  std::string Username;
  std::string Password;
  std::optional<double> Qos;
  std::string ClientID;
  std::string Javascript;
  std::string Ssl;
  std::optional<std::string> CertType;
  std::optional<bool> SslSecure;
  std::optional<std::string> CaFile;
  std::optional<std::string> ClientCertFile;
  std::optional<std::string> ClientKeyFile;
  std::string Topic;
  std::optional<bool> UseNodeTopic;
  // 4: MQTT 3.1.1 (absent), 5: MQTT 5.
  std::optional<double> ProtocolVersion;
  // The broker keeps the table's session (by its clientId) while the driver is away.
  std::optional<bool> PersistentSession;
  std::optional<double> SessionExpiry;  // seconds, MQTT 5; absent: 3600
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(Settings, Server, "server"), JSON_FIELD(Settings, Username, "username"),
        JSON_FIELD(Settings, Password, "password"), JSON_FIELD(Settings, Qos, "qos"),
        JSON_FIELD(Settings, ClientID, "clientId"), JSON_FIELD(Settings, Javascript, "javascript"),
        JSON_FIELD(Settings, Ssl, "ssl"), JSON_FIELD(Settings, CertType, "certtype"),
        JSON_FIELD(Settings, SslSecure, "sslsecure"), JSON_FIELD(Settings, CaFile, "cafile"),
        JSON_FIELD(Settings, ClientCertFile, "clientcertfile"),
        JSON_FIELD(Settings, ClientKeyFile, "clientkeyfile"), JSON_FIELD(Settings, Topic, "topic"),
        JSON_FIELD(Settings, UseNodeTopic, "usenodetopic"),
        JSON_FIELD(Settings, ProtocolVersion, "protocolversion"),
        JSON_FIELD(Settings, PersistentSession, "persistentsession"),
        JSON_FIELD(Settings, SessionExpiry, "sessionexpiry"));
  }
};

// Instance level and table level alike.
struct Config {
  std::vector<Tag> Tags;
  std::vector<TableCommand> Commands;
  // The type is qualified because the member has the same name; a plain Settings would change its
  // meaning within the class, which the language does not allow.
  model::Settings Settings;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Config, Tags, "tags"),
                           JSON_FIELD(Config, Commands, "commands"),
                           JSON_FIELD(Config, Settings, "settings"));
  }
};
using InstanceDeviceConfig = Config;

struct DeviceSettings {
  // Read from the key "deviceName", not from one like the member's name: {"deviceName":"c1"} gives
  // a CustomId of "c1".
  std::string CustomId;
  std::string Topic;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DeviceSettings, CustomId, "deviceName"),
                           JSON_FIELD(DeviceSettings, Topic, "topic"));
  }
};

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<TableCommand> Commands;
  // Only a custom id and a topic can be set per device; broker connection and script settings have
  // no member at this level.
  DeviceSettings Settings;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(DeviceConfig, Tags, "tags"),
                           JSON_FIELD(DeviceConfig, Commands, "commands"),
                           JSON_FIELD(DeviceConfig, Settings, "settings"));
  }
};

struct Device {
  std::string TableId;  // set by merging, never read from JSON
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Device, Id, "id"), JSON_FIELD(Device, ProjectId, "project"),
                           JSON_FIELD(Device, ModelId, "modelId"),
                           JSON_FIELD(Device, Config, "device"));
  }
};

struct Table {
  std::string Id;
  std::string ProjectId;
  // The table's own tags, commands and settings, under the singular key "device"; the devices
  // themselves are in the list below, under "devices".
  model::Config Device;
  std::vector<model::Device> Devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Table, Id, "id"), JSON_FIELD(Table, ProjectId, "project"),
                           JSON_FIELD(Table, Device, "device"),
                           JSON_FIELD(Table, Devices, "devices"));
  }
};

struct InstanceConfig {
  std::string ID;
  std::string GroupId;
  std::string RunMode;
  std::string Name;
  std::string DriverType;
  InstanceDeviceConfig Device;
  std::vector<Table> Tables;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(InstanceConfig, ID, "id"), JSON_FIELD(InstanceConfig, GroupId, "groupId"),
        JSON_FIELD(InstanceConfig, RunMode, "runMode"), JSON_FIELD(InstanceConfig, Name, "name"),
        JSON_FIELD(InstanceConfig, DriverType, "driverType"),
        JSON_FIELD(InstanceConfig, Device, "device"), JSON_FIELD(InstanceConfig, Tables, "tables"));
  }
};

// The payload of a command request.
struct Cmd {
  std::string Table;
  std::string TableData;
  std::string Name;
  // No value means the key was absent or null, while "ops": [] gives an empty list. Each operation
  // stays a map of raw values instead of an Op, so keys that Op does not know are kept.
  std::optional<std::vector<std::map<std::string, json::Value>>> Ops;
  std::map<std::string, json::Value> Params;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Cmd, Table, "table"), JSON_FIELD(Cmd, TableData, "tableData"),
                           JSON_FIELD(Cmd, Name, "name"), JSON_FIELD(Cmd, Ops, "ops"),
                           JSON_FIELD(Cmd, Params, "params"));
  }
};

// One record a parse handler returns.
struct ParseResult {
  std::string ID;
  std::string CID;
  std::int64_t Time = 0;  // milliseconds since the epoch; 0: not given
  // For {"id":"d1","values":{"s":"x"}} this holds the one entry "s", while CID stays empty and
  // Time stays 0.
  std::map<std::string, json::Value> Values;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD_OMIT(ParseResult, ID, "id"), JSON_FIELD_OMIT(ParseResult, CID, "cid"),
        JSON_FIELD_OMIT(ParseResult, Time, "time"), JSON_FIELD_OMIT(ParseResult, Values, "values"));
  }
};

}  // namespace internal::model
