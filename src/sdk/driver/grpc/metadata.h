#pragma once
// The identity a driver opens every manager stream with, as call metadata.

#include <grpcpp/client_context.h>

#include <memory>
#include <string>
#include <string_view>

#include "logger/context.h"

namespace sdk::driver::grpc {

// Lower-case hex of the text's bytes, two digits per byte: header-safe for any name.
std::string HexEncode(std::string_view text);

// A call context carrying serviceid, projectid, driverid and drivername (hex-encoded values)
// and the deadline of `ctx`, if it has one.
std::unique_ptr<::grpc::ClientContext> GetGrpcContext(const logger::Context& ctx,
                                                      const std::string& serviceId,
                                                      const std::string& projectId,
                                                      const std::string& driverId,
                                                      const std::string& driverName);

}  // namespace sdk::driver::grpc
