/*
 * Builds the context for a call to the manager: the time left in the caller's context becomes its
 * deadline, and four identity strings become metadata. Values pass through HexEncode first, so
 * names with non-ASCII bytes fit into plain metadata.
 */
#include "sdk/driver/grpc/metadata.h"

#include <algorithm>
#include <cctype>

namespace sdk::driver::grpc {

std::string HexEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not turn into negative indexes: 0xE9 gives 'e' (14)
  // and '9'.
  for (unsigned char b : text) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::unique_ptr<::grpc::ClientContext> GetGrpcContext(const logger::Context& ctx,
                                                      const std::string& serviceId,
                                                      const std::string& projectId,
                                                      const std::string& driverId,
                                                      const std::string& driverName) {
  auto call = std::make_unique<::grpc::ClientContext>();
  // With 5 seconds left the deadline is now plus 5 seconds; without a limit in ctx none is set.
  if (auto left = ctx.Remaining()) {
    // gRPC takes wall-clock deadlines.
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
  const std::pair<std::string, const std::string*> entries[] = {{"serviceId", &serviceId},
                                                                {"projectId", &projectId},
                                                                {"driverId", &driverId},
                                                                {"driverName", &driverName}};
  for (const auto& [key, value] : entries) {
    std::string lower = key;
    // gRPC requires lower-case metadata keys, so "serviceId" is sent as "serviceid".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    call->AddMetadata(lower, HexEncode(*value));
  }
  return call;
}

}  // namespace sdk::driver::grpc
