#pragma once
// The envelope of every answer on a manager stream. All three keys are always written.

#include <cstdint>
#include <string>

#include "json/codec.h"
#include "json/value.h"

namespace sdk::driver::grpc {

struct GrpcResult {
  std::int64_t Code = 0;  // 200 or 400
  std::string Error;
  json::Value Result;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(GrpcResult, Code, "code"),
                           JSON_FIELD(GrpcResult, Error, "error"),
                           JSON_FIELD(GrpcResult, Result, "result"));
  }
};

}  // namespace sdk::driver::grpc
