#pragma once
// The op a command request carries for its device: the first of the command's ops, with the
// value of its parameter filled in from the command's params.

#include <map>
#include <string>

#include "errors/error.h"
#include "internal/model/config.h"
#include "json/value.h"

namespace internal::services {

using Op = std::map<std::string, json::Value>;

// Errors name `device_id`: no ops, or a first op without "param".
errors::Result<Op> TakeOp(const model::Cmd& cmd, const std::string& device_id);

}  // namespace internal::services
