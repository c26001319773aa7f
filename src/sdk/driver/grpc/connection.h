#pragma once
// One dialled connection to the manager: the channel, its stub and the calls running on it.
// A gRPC channel cannot end its calls by itself, so Close cancels every attached call; a call
// attached after Close is refused.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <mutex>
#include <set>

#include "apiclient/driver/driver.grpc.pb.h"
#include "errors/error.h"

namespace sdk::driver::grpc {

class Connection {
 public:
  explicit Connection(std::shared_ptr<::grpc::Channel> channel);

  ::driver::DriverService::Stub& stub() { return *stub_; }
  ::grpc::Channel& channel() { return *channel_; }

  // False when the connection is already closed.
  bool Attach(::grpc::ClientContext* call);
  void Detach(::grpc::ClientContext* call);
  void Close();
  bool closed() const;

  // Holds a call attached for its scope.
  class Scope {
   public:
    Scope(Connection& conn, ::grpc::ClientContext* call)
        : conn_(conn), call_(call), ok_(conn.Attach(call)) {}
    ~Scope() {
      if (ok_) conn_.Detach(call_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool ok() const { return ok_; }

   private:
    Connection& conn_;
    ::grpc::ClientContext* call_;
    bool ok_;
  };

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
  mutable std::mutex mu_;
  std::set<::grpc::ClientContext*> calls_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

// The error of a failed call, in the form operators know: "rpc error: code = X desc = Y".
errors::Error StatusError(const ::grpc::Status& status);
// What a call on a closed connection fails with.
errors::Error ErrConnClosing();

}  // namespace sdk::driver::grpc
