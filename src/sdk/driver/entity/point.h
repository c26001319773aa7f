/*
 * Value types that tie collected values to the definitions they belong to. A Point holds Field
 * entries, each a tag with its value, while a WritePoint holds values keyed by string. Each type
 * lists its JSON keys in JsonFields, so a new member takes part in the JSON only once it is listed
 * there too.
 */
#pragma once
// Collected values and their published form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "sdk/driver/entity/tag.h"

namespace sdk::driver::entity {

struct Field {
  // Qualified because the member takes the name of its own type.
  entity::Tag Tag;
  json::Value Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Field, Tag, "tag"), JSON_FIELD(Field, Value, "value"));
  }
};

struct Point {
  std::string Table;
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  std::int64_t UnixTime = 0;  // milliseconds; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Point, Table, "table"), JSON_FIELD(Point, ID, "id"),
                           JSON_FIELD(Point, CID, "cid"), JSON_FIELD(Point, Fields, "fields"),
                           JSON_FIELD(Point, UnixTime, "time"),
                           JSON_FIELD(Point, FieldTypes, "fieldTypes"));
  }
};

struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  // A key occurs at most once here, whereas the vector in Point can hold the same tag twice.
  std::map<std::string, json::Value> Fields;
  std::int64_t UnixTime = 0;
  // Optional, so an absent map stays distinct from an empty one.
  std::optional<std::map<std::string, std::string>> FieldTypes;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        JSON_FIELD(WritePoint, ID, "id"), JSON_FIELD(WritePoint, CID, "cid"),
        JSON_FIELD(WritePoint, Source, "source"), JSON_FIELD(WritePoint, Fields, "fields"),
        JSON_FIELD(WritePoint, UnixTime, "time"), JSON_FIELD(WritePoint, FieldTypes, "fieldTypes"));
  }
};

}  // namespace sdk::driver::entity
