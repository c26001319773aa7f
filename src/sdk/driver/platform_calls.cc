// The driver's own calls to the platform over the manager link.

#include "sdk/driver/client.h"

namespace sdk::driver {
namespace {

// The error is built once, on first use, and each return hands out a copy. Its text has the shape
// of a gRPC Unavailable status, although no call was attempted.
errors::Error NotConnected() {
  static const errors::Error err =
      errors::New("rpc error: code = Unavailable desc = not connected to the driver manager");
  return err;
}

// The context holds the time left, while gRPC wants a point on the system clock: with 5 s left the
// deadline becomes now plus 5 s. A context without a limit sets no deadline on the call.
void SetDeadline(::grpc::ClientContext& call, const logger::Context& ctx) {
  if (auto left = ctx.Remaining()) {
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
}

// A refusal carries the manager's text exactly as sent (no placeholders are expanded).
errors::Result<std::string> AnswerOf(const ::grpc::Status& status, const ::driver::Response& resp) {
  // The transport status comes first, because the response only means something once the call
  // itself succeeded. After that a false status in the response is the manager's own refusal.
  if (!status.ok()) return grpc::StatusError(status);
  if (!resp.status()) return errors::New(resp.info());
  return resp.result();
}

}  // namespace

// Shared path of the calls below: `method` picks the stub function, and everything around it
// (connection, deadline, turning the answer into a result) is the same for each.
template <class Request, class Method>
errors::Result<std::string> Client::Send(const logger::Context& ctx, const Request& req,
                                         Method method) {
  auto conn = current();
  if (!conn) return NotConnected();
  ::grpc::ClientContext call;
  SetDeadline(call, ctx);
  // Attaches the call to the connection before it starts, and gives up if that fails. Declared
  // after `call`, so it is destroyed first and never refers to a dead context.
  grpc::Connection::Scope attached(*conn, &call);
  if (!attached.ok()) return grpc::ErrConnClosing();
  ::driver::Response resp;
  const auto status = method(conn->stub(), &call, req, &resp);
  return AnswerOf(status, resp);
}

::driver::Request Client::RequestOf(const std::string& data) const {
  ::driver::Request req;
  req.set_project(cfg_.Project);
  req.set_data(data);
  return req;
}

// The identifiers are checked before anything is encoded or sent. Only the error of the answer is
// passed on; the manager's result text is dropped.
errors::Error Client::WriteEvent(const logger::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return errors::New("表、设备或事件ID为空");
  }
  auto data = json::Marshal(event);
  if (!data.ok()) return data.error();
  return Send(ctx, RequestOf(*data),
              [](auto& stub, auto* call, const auto& req, auto* resp) {
                return stub.Event(call, req, resp);
              })
      .error();
}

errors::Error Client::RunLog(const logger::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return errors::New("流水号为空");
  auto data = json::Marshal(log);
  if (!data.ok()) return data.error();
  return Send(ctx, RequestOf(*data),
              [](auto& stub, auto* call, const auto& req, auto* resp) {
                return stub.CommandLog(call, req, resp);
              })
      .error();
}

// Sends its keys as separate request fields instead of a JSON body. Only the id is checked here,
// so an empty table name goes to the manager as it is.
errors::Result<std::string> Client::FindTableData(const logger::Context& ctx,
                                                  const std::string& table, const std::string& id) {
  if (id.empty()) return errors::New("设备ID为空");
  ::driver::TableDataRequest req;
  req.set_projectid(cfg_.Project);
  req.set_service(cfg_.ServiceID);
  req.set_driverid(cfg_.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  return Send(ctx, req, [](auto& stub, auto* call, const auto& r, auto* resp) {
    return stub.FindTableData(call, r, resp);
  });
}

errors::Result<std::string> Client::UpdateRecord(const logger::Context& ctx,
                                                 const entity::TableData& data) {
  if (data.TableID.empty() || data.ID.empty()) return errors::New("表或记录id为空");
  auto body = json::Marshal(data);
  if (!body.ok()) return body.error();
  return Send(ctx, RequestOf(*body), [](auto& stub, auto* call, const auto& req, auto* resp) {
    return stub.UpdateTableData(call, req, resp);
  });
}

}  // namespace sdk::driver
