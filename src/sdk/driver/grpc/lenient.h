#pragma once
// A received stream message that may not decode. gRPC ends a call whose message fails to
// parse; reading through this type instead keeps the stream, and the receiver sees why the
// bytes did not decode.

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "errors/error.h"
#include "strfmt/printf.h"

namespace sdk::driver::grpc {

template <class M>
struct Lenient {
  M message;
  errors::Error error;  // set when the bytes are not a valid M; `message` is then empty
};

}  // namespace sdk::driver::grpc

namespace grpc {

template <class M>
class SerializationTraits<sdk::driver::grpc::Lenient<M>, void> {
 public:
  static Status Serialize(const sdk::driver::grpc::Lenient<M>& msg, ByteBuffer* bb,
                          bool* own_buffer) {
    return SerializationTraits<M>::Serialize(msg.message, bb, own_buffer);
  }
  static Status Deserialize(ByteBuffer* buffer, sdk::driver::grpc::Lenient<M>* out) {
    out->message.Clear();
    out->error = errors::Error();
    std::vector<Slice> slices;
    std::string bytes;
    if (buffer->Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    buffer->Clear();
    if (!out->message.ParseFromString(bytes)) {
      out->message.Clear();
      out->error =
          errors::New(strfmt::Sprintf("%d bytes are not a valid %s (a string field must be UTF-8)",
                                      bytes.size(), M::descriptor()->full_name()));
    }
    return Status::OK;
  }
};

}  // namespace grpc
