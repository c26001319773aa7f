#pragma once
// Classifies a network error and attaches a hint for the operator.

#include <cstdint>
#include <utility>

#include "errors/error.h"

namespace sdk::driver {

using ErrorType = std::int64_t;
inline constexpr ErrorType UNKONWN = 1;
inline constexpr ErrorType TIMEOUT = 2;
inline constexpr ErrorType CONNECTION_FAIELD = 3;
inline constexpr ErrorType CONNECTION_CLOSED = 4;
inline constexpr ErrorType CONNECTION_EOF = 5;
inline constexpr ErrorType MODBUS_TRANSACTION = 6;
inline constexpr ErrorType MODBUS_ILLEGAL_DATA_ADDRESS = 7;

// The class of `err` (which must be set) and the error to report: a LogError with a hint that
// keeps `err` as its cause, or `err` itself when the class is unknown.
std::pair<ErrorType, errors::Error> TcpClientErrSuggest(const errors::Error& err);

}  // namespace sdk::driver
