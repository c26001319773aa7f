/*
 * Tracks the calls running on one channel so that closing can cancel them, and turns gRPC statuses
 * into errors. One mutex guards both the closed flag and the set of calls, so an attach either
 * lands before Close and is cancelled by it, or is refused. The set holds borrowed pointers: a
 * call must be detached before its context is destroyed.
 */
#include "sdk/driver/grpc/connection.h"

#include "strfmt/printf.h"

namespace sdk::driver::grpc {

// The stub is built from the member channel_, since the parameter has been moved from by then;
// channel_ must stay declared before stub_.
Connection::Connection(std::shared_ptr<::grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(::driver::DriverService::NewStub(channel_)) {}

bool Connection::Attach(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Connection::Detach(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

void Connection::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // TryCancel only requests the end of a call, so entries stay in the set until their owners
  // detach them.
  for (auto* call : calls_) call->TryCancel();
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

const char* CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "OK";
    case ::grpc::StatusCode::CANCELLED:
      return "Canceled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A code outside the list reads the same as UNKNOWN.
    default:
      return "Unknown";
  }
}

}  // namespace

errors::Error StatusError(const ::grpc::Status& status) {
  if (status.ok()) return errors::Error();
  // NOT_FOUND with the message "no row" becomes "rpc error: code = NotFound desc = no row".
  return errors::New(strfmt::Sprintf("rpc error: code = %s desc = %s",
                                     CodeName(status.error_code()), status.error_message()));
}

errors::Error ErrConnClosing() {
  // Same format as StatusError, so both kinds of failure read alike.
  static const errors::Error err =
      errors::New("rpc error: code = Canceled desc = grpc: the client connection is closing");
  return err;
}

}  // namespace sdk::driver::grpc
