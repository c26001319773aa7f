#pragma once
// How the driver logs a failure: classified for the operator (a short text and a hint where
// the error is recognised), with the error's detail in the record's fields.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "errors/error.h"
#include "logger/context.h"

namespace internal::services {

// The class code, the short text (empty when unrecognised) and the error to log.
std::tuple<std::int64_t, std::string, errors::Error> MqttErrSuggest(const errors::Error& err);

void LogDetailError(const logger::Context& ctx, const errors::Error& err,
                    std::string_view description);

}  // namespace internal::services
