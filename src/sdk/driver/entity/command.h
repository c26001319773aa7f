#pragma once
// Commands the manager hands to a driver.

#include <string>
#include <vector>

#include "json/codec.h"

namespace sdk::driver::entity {

// One command for one device.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  // The field Command (a member cannot share its class's name): the driver's own JSON,
  // passed through untouched.
  json::Bytes Command_;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(entity::Command, Table, "table"),
                           JSON_FIELD(entity::Command, Id, "id"),
                           JSON_FIELD(entity::Command, SerialNo, "serialNo"),
                           ::json::Field("Command", &entity::Command::Command_, "command"));
  }
};

// One command for several devices of one table.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  json::Bytes Command;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(BatchCommand, Table, "table"),
                           JSON_FIELD(BatchCommand, Ids, "ids"),
                           JSON_FIELD(BatchCommand, SerialNo, "serialNo"),
                           JSON_FIELD(BatchCommand, Command, "command"));
  }
};

}  // namespace sdk::driver::entity
