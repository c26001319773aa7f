/*
 * Keeps the driver linked to its manager over gRPC and answers the requests that arrive on seven
 * two-way streams. A supervisor thread dials, starts one receive thread per stream and then runs
 * the health check itself; when that check gives up, the connection is closed, the receive threads
 * are joined and the next turn dials again. A request goes from its receive thread through Serve
 * and Answer to a task lane, where the driver operation runs, and the result returns on the same
 * stream under the same request id. The threads share the connection, guarded by lock_, and the
 * count of open streams, by which the health check notices a stream that did not come back. Start
 * stores the app and driver that the handlers use, so it has to come before any request; Stop ends
 * the link first and the running driver calls after it.
 */
#include "sdk/driver/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/sync_stream.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <tuple>

#include "logger/context_values.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/grpc/lenient.h"
#include "sdk/driver/grpc/metadata.h"
#include "sdk/driver/grpc/result.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {

// How one of the seven streams names itself in logs.
struct StreamSpec {
  const char* module;
  const char* prefix;  // of every line about the stream
  bool closing_line;   // whether the loop logs its end
  // Logged when an answer could not be written, whether by a lane thread or by the receive thread
  // that turned the request away.
  const char* send_line;
  Client::Lane lane;  // the threads its requests run on
};

namespace {

using Lane = Client::Lane;
// The specs have static lifetime because queued tasks and receive threads hold them by reference
// or pointer after the function that passed them on has returned.
const StreamSpec kSchema{"Schema", "schema", true, "schema: 配置返回到驱动管理错误",
                         Lane::kControl};
// Shares the control lane with schema, so a backlog of commands does not use up the threads a
// start needs.
const StreamSpec kStart{"启动驱动", "start", true, "start: 启动驱动结果返回到驱动管理错误",
                        Lane::kControl};
const StreamSpec kRun{"执行指令", "执行指令", true, "执行指令: 执行指令结果返回到驱动管理错误",
                      Lane::kCommands};
const StreamSpec kWriteTag{"写数据点", "写数据点", true,
                           "写数据点: 写数据点执行结果返回到驱动管理错误", Lane::kCommands};
const StreamSpec kBatchRun{"批量执行指令", "批量执行指令", false,
                           "批量执行指令: 批量执行指令结果返回到驱动管理错误", Lane::kCommands};
const StreamSpec kDebug{"调试", "调试", true, "调试: 调试结果返回到驱动管理错误", Lane::kDebug};
const StreamSpec kHttpProxy{"Http代理", "httpProxy", true, "httpProxy: 请求结果返回到驱动管理错误",
                            Lane::kDebug};

// Waits until the channel is connected; false when it is failing (a call would fail fast) or
// the connection was closed meanwhile.
bool WaitReady(grpc::Connection& conn) {
  // Passing true asks an idle channel to connect; with no call on it yet, it would otherwise stay
  // idle and the loop would wait for nothing.
  auto state = conn.channel().GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        conn.closed()) {
      return false;
    }
    // A state change ends the wait early; the 100 ms bound is there so that conn.closed() is
    // looked at again even when the state stays the same.
    conn.channel().WaitForStateChange(
        state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    state = conn.channel().GetState(true);
  }
  return true;
}

// driverGrpc.limit (MiB) in bytes, as gRPC takes it.
int LimitBytes(std::int64_t mib) {
  // Computed in 64 bits so the clamp can see the excess: 4 gives 4194304, while 2048 gives
  // 2147483648, one more than INT32_MAX, and is cut to INT32_MAX. Zero and negative settings also
  // mean INT32_MAX.
  const std::int64_t limit = mib * 1048576;
  return limit > INT32_MAX || limit <= 0 ? INT32_MAX : static_cast<int>(limit);
}

// The answer messages name their payload field differently, so the setter is picked at compile
// time: set_message where the type has one, set_data otherwise.
template <class Out>
void SetPayload(Out& out, const std::string& payload) {
  if constexpr (requires { out.set_message(payload); }) {
    out.set_message(payload);
  } else {
    out.set_data(payload);
  }
}

// Wraps an outcome in the JSON the manager receives: code 400 with the error text for any failure,
// 200 with the value for success. If the envelope itself cannot be marshalled the payload is
// empty, and the answer still goes out with its request id.
std::string Envelope(const errors::Result<json::Value>& r) {
  grpc::GrpcResult env;
  if (!r.ok()) {
    env.Code = 400;
    env.Error = r.error().Text();
  } else {
    env.Code = 200;
    env.Result = *r;
  }
  auto payload = json::Marshal(env);
  return payload.ok() ? *payload : std::string();
}

// What the framework reads of a start configuration.
struct InstanceDevice {
  std::string Id;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(InstanceDevice, Id, "id"));
  }
};
struct InstanceTable {
  std::string Id;
  std::vector<InstanceDevice> Devices;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(InstanceTable, Id, "id"),
                           JSON_FIELD(InstanceTable, Devices, "devices"));
  }
};
struct Instance {
  std::string ID;
  // Optional so that a configuration without the key leaves the log level as it is, while an
  // explicit false sets it to info.
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Instance, ID, "id"), JSON_FIELD(Instance, Debug, "debug"),
                           JSON_FIELD(Instance, GroupId, "groupId"),
                           JSON_FIELD(Instance, Tables, "tables"));
  }
};

}  // namespace

// State of one open stream, shared between the receive thread and the lane tasks that answer on
// it. It is held by shared_ptr, so a task that finishes after Serve has returned still finds the
// mutex and the flag.
template <class Out, class In>
struct LinkStream {
  // Declared before rw so that it is destroyed after it: the reader-writer works on this context.
  std::unique_ptr<::grpc::ClientContext> call;
  // Read leniently: a request that does not decode is reported, not the end of the stream.
  std::unique_ptr<::grpc::ClientReaderWriter<Out, grpc::Lenient<In>>> rw;
  size_t limit = 0;  // largest message the link carries
  std::mutex write_mu;
  bool half_closed = false;  // guarded by write_mu; after it the call is never touched again

  // Sends are made one at a time; false once the stream has ended or the send failed. An
  // answer too large for the link goes as an error answer: gRPC would end the stream instead.
  bool Send(Out m) {
    // With a limit of 4194304 bytes, a result of 5000000 has its payload replaced by a code 400
    // envelope. The request id in m is kept, so the manager can still match the answer. Measured
    // before the lock is taken, so sizing does not hold up other senders.
    if (const size_t size = m.ByteSizeLong(); size > limit) {
      auto err = errors::Errorf("结果过大: %d 字节, 超过 driverGrpc.limit (%d 字节)", size, limit);
      logger::Errorf("应答以错误返回: request=%s, %v", m.request(), err);
      SetPayload(m, Envelope(err));
    }
    // Covers both the flag test and the write. gRPC allows one write at a time, and Serve sets
    // half_closed under this lock before finishing the call, so no write can start after that.
    std::lock_guard lock(write_mu);
    return !half_closed && rw->Write(m);
  }
};

Client::Client(Config& cfg, DeviceTables& tables)
    : cfg_(cfg),
      tables_(tables),
      healthFailures_(metrics::Registry::Default()
                          .AddCounter("mqtt_driver_link_health_failures_total",
                                      "Health checks of the manager link that failed.")
                          .With({})) {
  // Parent of the request contexts. It does not descend from a connection's context, so losing the
  // link does not cancel driver calls that are already running; Stop does.
  requests_ = logger::Context().WithCancel();
}

Client::~Client() {
  Stop();
}

logger::Context Client::LogContext(const std::string& module) const {
  return logger::NewModuleContext(WithGroup(logger::Context()), module);
}

// Called on the receive thread before the request is queued, so time spent waiting in the lane
// counts against the timeout.
logger::Context Client::RequestContext() const {
  return requests_.WithTimeout(cfg_.DriverGrpc.Timeout);
}

// Reads the group id anew on each call, since a start request can change it while the link is up;
// an empty id returns the context unchanged.
logger::Context Client::WithGroup(const logger::Context& ctx) const {
  const std::string group = cfg_.GroupID.Get();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, group);
}

// Keeps plain pointers to app and driver, so both must outlive the link. They and the pulse are
// set before the thread is created, because the supervisor uses them without further checks.
void Client::Start(App& app, Driver& driver) {
  app_ = &app;
  driver_ = &driver;
  streamCount_ = 0;
  // A turn of the supervisor is a health request (its deadline) and a pause, or a dial; twice
  // that, and some room for closing a broken connection, is never reached by a live one.
  const auto& g = cfg_.DriverGrpc;
  // With a request time of 10 s and a wait of 5 s this allows 2 * 15 + 30 = 60 s between beats.
  pulse_ = Liveness::Default().AddPulse(
      "mgr-client", 2 * (g.Health.RequestTime + g.WaitTime) + std::chrono::seconds(30));
  supervision_ = LogContext("运行驱动").WithCancel();
  supervisor_ = std::thread([this, ctx = supervision_] { Supervise(ctx); });
  pthread_setname_np(supervisor_.native_handle(), "mgr-client");
}

// One turn is the whole life of a connection: run returns an error when dialling failed, and no
// error once the health check has given up or been cancelled. The pause follows in either case, so
// a manager that is down is not dialled in a tight loop.
void Client::Supervise(const logger::Context& ctx) {
  while (!ctx.Done()) {
    pulse_->Beat();
    const auto wait = cfg_.DriverGrpc.WaitTime;
    if (auto err = run(ctx)) logger::WithContext(ctx).Errorln(err.Text());
    ctx.WaitFor(wait);
  }
}

// The exchange lets one caller through; a later call, such as the destructor's, returns at once.
void Client::Stop() {
  if (stopped_.exchange(true)) return;
  if (supervisor_.joinable()) {
    logger::WithContext(supervision_).Infof("停止驱动管理连接");
    // Cancelled before the close, so that when the close ends the calls the supervisor is waiting
    // on, it finds its context done and leaves its loop instead of dialling again.
    supervision_.Cancel();
    close(supervision_);
    supervisor_.join();
    // Only after the join, since the supervisor beats this pulse until it ends.
    pulse_.reset();
  }
  requests_.Cancel();
  // Driver calls are told to end through their contexts; one that ignores it is not waited
  // for long, since the process ends right after.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The lanes share one deadline of 5 s: if the first takes 3 s, the next gets about 2 s. Once the
  // deadline has passed, max turns the negative remainder into zero.
  for (auto& lane : lanes_) {
    lane.StopFor(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration())));
  }
}

utils::TaskLane& Client::LaneOf(Lane lane) {
  return lanes_[static_cast<size_t>(lane)];
}

// Hands out a shared_ptr copy, so a caller can go on using its connection after connDriver has put
// a new one in place. Null until the first dial.
std::shared_ptr<grpc::Connection> Client::current() const {
  std::shared_lock lock(lock_);
  return conn_;
}

// The order at the end matters: the cancel keeps the stream loops from reopening, the close ends
// the reads they are blocked in, and only then can the joins return. Joining first would hang on a
// stream that is still open.
errors::Error Client::run(const logger::Context& ctx) {
  if (auto err = connDriver(ctx)) return err;
  logger::Context conn_ctx = ctx.WithCancel();
  auto loops = startSteam(conn_ctx);
  healthCheck(conn_ctx);
  conn_ctx.Cancel();
  close(ctx);
  for (auto& t : loops) t.join();
  return errors::Error();
}

// Creating a channel does not connect it. An unreachable host therefore shows up later, as failed
// health requests and streams that do not open, rather than as an error here.
errors::Error Client::connDriver(const logger::Context& ctx) {
  std::unique_lock lock(lock_);
  const auto& g = cfg_.DriverGrpc;
  logger::WithContext(ctx).Infof("连接driver: 配置=%+v", g);
  const std::string target = strfmt::Sprintf("%s:%d", g.Host, g.Port);
  ::grpc::ChannelArguments args;
  const int bytes = LimitBytes(g.Limit);
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  if (!channel) return errors::Errorf("grpc.Dial error: %w", errors::New("invalid target"));
  conn_ = std::make_shared<grpc::Connection>(std::move(channel));
  return errors::Error();
}

// conn_ stays set after the close; the next connDriver replaces it.
void Client::close(const logger::Context&) {
  std::unique_lock lock(lock_);
  // Closing a channel cannot fail here: it cancels the calls on it.
  if (conn_) conn_->Close();
}

errors::Result<::driver::HealthCheckResponse> Client::healthRequest(const logger::Context& ctx) {
  auto conn = current();
  if (!conn) return grpc::ErrConnClosing();
  ::grpc::ClientContext call;
  // Bounds how long the supervisor can be held in one request, on which the interval of its pulse
  // is based.
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        cfg_.DriverGrpc.Health.RequestTime));
  // Attaches the call to the connection so that closing it cancels the call. Declared after the
  // call, so it is detached before the call is destroyed.
  grpc::Connection::Scope attached(*conn, &call);
  if (!attached.ok()) return grpc::ErrConnClosing();
  (void)ctx;
  ::driver::HealthCheckRequest req;
  req.set_service(cfg_.ServiceID);
  req.set_projectid(cfg_.Project);
  req.set_driverid(cfg_.Driver.ID);
  ::driver::HealthCheckResponse resp;
  auto status = conn->stub().HealthCheck(&call, req, &resp);
  if (!status.ok()) return grpc::StatusError(status);
  return resp;
}

// Runs on the supervisor thread for as long as the connection is good. Returning is the signal to
// reconnect: it happens when a round of checks fails, when streams are missing, or when the
// context is cancelled.
void Client::healthCheck(const logger::Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  using Clock = logger::Clock;
  const auto& g = cfg_.DriverGrpc;
  // Gives the streams time to open before they are counted, and spaces later counts: a wait of 5 s
  // and 3 retries make 15 s.
  auto count_deadline = Clock::now() + g.WaitTime * g.Health.Retry;
  while (!ctx.Done()) {
    const auto wait = g.WaitTime;
    const logger::Context cycle = WithGroup(logger::NewModuleContext(ctx, "健康检查"));
    auto log = logger::WithContext(cycle);
    log.Debugf("健康检查: 开始");
    bool failed = true;
    // A retry setting of 3 allows 4 attempts. Only a request that failed outright is tried again;
    // any answer from the manager leaves the loop through the break below.
    for (std::int64_t n = 1; n <= g.Health.Retry + 1 && !ctx.Done(); ++n) {
      // Beats on each attempt, not once a round, because the pulse allows for a few requests and
      // pauses and a long run of retries could exceed that.
      pulse_->Beat();
      auto resp = healthRequest(ctx);
      if (!resp.ok()) {
        healthFailures_->Inc();
        logger::WithContext(logger::NewErrorContext(cycle, resp.error()))
            .Errorf("健康检查: 健康检查第 %d 次错误", n);
        ctx.WaitFor(wait);
        failed = true;
        continue;
      }
      if (resp->status() == ::driver::HealthCheckResponse::SERVING) {
        log.Debugf("健康检查: 正常");
        // Errors reported along with a serving status are only logged; they do not count as a
        // failed check.
        for (const auto& e : resp->errors()) {
          log.Errorf("健康检查: code=%s,错误=%s", ::driver::Error::ErrorCode_Name(e.code()),
                     e.message());
        }
        failed = false;
      } else if (resp->status() == ::driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        // The manager answered but does not know this driver. Asking again is skipped: the round
        // fails at once and the connection is dialled anew.
        healthFailures_->Inc();
        log.Errorf("健康检查: 服务端未找到本驱动服务");
        failed = true;
      } else {
        // Any other status counts as alive, since the manager did answer.
        failed = false;
      }
      break;
    }
    // Tested before failed, which is still true when a cancellation cuts the attempts short; the
    // check then ends with its stop line rather than as a failure.
    if (ctx.Done()) break;
    if (failed) return;
    // Catches a link that answers health requests while a stream is down. Serve counts a stream
    // only while it is open, so one that is between attempts at this moment is also missing from
    // the count and causes a reconnect.
    if (Clock::now() > count_deadline) {
      count_deadline = Clock::now() + g.WaitTime * g.Health.Retry;
      const int count = streamCount_.load();
      log.Debugf("健康检查: 找到流数量=%d", count);
      if (count < totalStream) {
        log.Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", totalStream, count);
        return;
      }
    }
    ctx.WaitFor(wait);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

// Starts one receive thread per stream. The caller must cancel ctx, close the connection and join
// the threads, in that order.
std::vector<std::thread> Client::startSteam(const logger::Context& ctx) {
  using Op = errors::Error (Client::*)(const logger::Context&);
  // The last item is the thread name, which Linux limits to 15 characters; a longer one would be
  // refused.
  const std::tuple<const StreamSpec*, Op, const char*> streams[] = {
      {&kSchema, &Client::SchemaStream, "mgr-schema"},
      {&kStart, &Client::StartStream, "mgr-start"},
      {&kRun, &Client::RunStream, "mgr-run"},
      {&kWriteTag, &Client::WriteTagStream, "mgr-writetag"},
      {&kBatchRun, &Client::BatchRunStream, "mgr-batchrun"},
      {&kDebug, &Client::DebugStream, "mgr-debug"},
      {&kHttpProxy, &Client::HttpProxyStream, "mgr-httpproxy"}};
  std::vector<std::thread> loops;
  for (const auto& [spec_ptr, op_ptr, thread_name] : streams) {
    // Copied out of the local table, which is gone while the threads still run; the specs pointed
    // to are static.
    const StreamSpec* spec = spec_ptr;
    const Op op = op_ptr;
    loops.emplace_back([this, ctx, spec, op] {
      // A stream that ends is reopened on the same connection after the pause, independently of
      // the others.
      while (!ctx.Done()) {
        // Ended by closing the connection, not by cancelling the connection context.
        const logger::Context stream_ctx = LogContext(spec->module);
        logger::WithContext(stream_ctx).Infof("%s: 启动stream", spec->prefix);
        // Serve reports each end as an error, a clean one as EOF, so this is also logged for a
        // stream that had opened and later ended.
        if (auto err = (this->*op)(stream_ctx)) {
          logger::WithContext(logger::NewErrorContext(stream_ctx, err))
              .Errorf("%s: stream创建错误", spec->prefix);
        }
        ctx.WaitFor(cfg_.DriverGrpc.WaitTime);
      }
      if (spec->closing_line) {
        logger::WithContext(ctx).Infof("%s: 通过上下文关闭stream检查", spec->prefix);
      }
    });
    pthread_setname_np(loops.back().native_handle(), thread_name);
  }
  return loops;
}

// Opens one stream and blocks on it until it ends; Out is what the driver writes, In what it
// reads. The dispatch callback runs on the receive thread, so it must only prepare and queue work:
// while it runs, no further request is read.
template <class Out, class In, class Dispatch>
errors::Error Client::Serve(const logger::Context& ctx, const StreamSpec& spec, const char* method,
                            Dispatch dispatch) {
  auto conn = current();
  if (!conn) return grpc::ErrConnClosing();
  auto stream = std::make_shared<LinkStream<Out, In>>();
  stream->limit = LimitBytes(cfg_.DriverGrpc.Limit);
  stream->call =
      grpc::GetGrpcContext(ctx, cfg_.ServiceID, cfg_.Project, cfg_.Driver.ID, cfg_.Driver.Name);
  // Lets closing the connection end a Read that is blocked below.
  grpc::Connection::Scope attached(*conn, stream->call.get());
  if (!attached.ok()) return grpc::ErrConnClosing();
  const bool ready = WaitReady(*conn);
  // Built by hand because the generated stub would return a stream that reads In itself, while
  // this one has to read Lenient<In>. The method path must match the service definition exactly.
  stream->rw.reset(::grpc::internal::ClientReaderWriterFactory<Out, grpc::Lenient<In>>::Create(
      &conn->channel(),
      ::grpc::internal::RpcMethod(method, ::grpc::internal::RpcMethod::BIDI_STREAMING),
      stream->call.get()));
  grpc::Lenient<In> req;
  bool first = false;
  if (!ready) {
    // Not connected: the call fails fast and its status is why the stream did not open.
    if (!stream->rw->Read(&req)) {
      {
        std::lock_guard lock(stream->write_mu);
        stream->half_closed = true;
      }
      auto status = stream->rw->Finish();
      return status.ok() ? errors::ErrEOF() : grpc::StatusError(status);
    }
    // The channel connected after all and a request has already been read. It is remembered so
    // that it is handled before the loop's next Read overwrites req.
    first = true;
  }
  logger::WithContext(ctx).Infof("%s: stream连接成功", spec.prefix);
  if (const int open = ++streamCount_; onStreams_) onStreams_(open);
  auto handle = [&] {
    if (req.error) {
      // Nothing to answer: without a decoded request there is no request id.
      logger::WithContext(logger::NewErrorContext(ctx, req.error))
          .Errorf("%s: 收到无法解码的请求, 已丢弃", spec.prefix);
      return;
    }
    dispatch(stream, req.message);
  };
  if (first) handle();
  while (stream->rw->Read(&req)) handle();
  // Lowered as soon as reading ends, so the health check no longer counts a stream that is only
  // being wound up.
  if (const int open = --streamCount_; onStreams_) onStreams_(open);
  {
    // Waits for a write in progress. From here on a late answer gets false from Send and does not
    // touch the call that is being finished.
    std::lock_guard lock(stream->write_mu);
    stream->half_closed = true;
    // Fails whenever the call is already over, which is how every stream ends here; the
    // receive error below says why.
    (void)stream->rw->WritesDone();
  }
  auto status = stream->rw->Finish();
  return status.ok() ? errors::ErrEOF() : grpc::StatusError(status);
}

// Queues the driver operation on the lane of its stream, or answers with an error at once when the
// lane does not take it. Lane threads may finish in another order than the requests came in, so
// the request id is what ties an answer to its request.
template <class Out, class In, class Op>
void Client::Answer(std::shared_ptr<LinkStream<Out, In>> stream, const StreamSpec& spec,
                    logger::Context ctx, const std::string& request, Op op) {
  // The task owns copies of what it needs, since the received message is reused for the next
  // request; only spec is taken by reference.
  const auto submitted = LaneOf(spec.lane).TrySubmit([stream, &spec, ctx, request, op] {
    Out out;
    out.set_request(request);
    // The operation runs before Send takes the write lock, so a slow one does not delay other
    // answers on the stream.
    SetPayload(out, Envelope(op(ctx)));
    // Fails when the stream ended while the operation ran. The result is then dropped with a log
    // line; it is not sent again on the reopened stream.
    if (!stream->Send(out)) {
      logger::WithContext(logger::NewErrorContext(ctx, errors::ErrEOF()))
          .Errorf("%s", spec.send_line);
    }
    ctx.Cancel();
  });
  if (submitted == utils::TaskLane::Submitted::kAccepted) return;
  // Every thread of the lane busy and its queue full (or the link stopping): the manager is
  // told at once rather than left to its deadline.
  const errors::Error busy =
      submitted == utils::TaskLane::Submitted::kFull
          ? errors::Errorf("驱动繁忙: 等待处理的%s请求已达%d个, 本请求未执行", spec.prefix,
                           LaneQueueLimit(spec.lane))
          : errors::New("驱动正在停止, 本请求未执行");
  logger::WithContext(logger::NewErrorContext(ctx, busy)).Warnf("%s: 请求未执行", spec.prefix);
  // Sent from the receive thread itself, as no lane thread is involved; the driver operation has
  // not run.
  Out out;
  out.set_request(request);
  SetPayload(out, Envelope(errors::Result<json::Value>(busy)));
  if (!stream->Send(out)) {
    logger::WithContext(logger::NewErrorContext(ctx, errors::ErrEOF()))
        .Errorf("%s", spec.send_line);
  }
  ctx.Cancel();
}

namespace {

// Copies the fields out, because the command is used on a lane thread after the message has been
// overwritten by the next read.
entity::Command CommandOf(const ::driver::RunRequest& req) {
  entity::Command c;
  c.Table = req.tableid();
  c.Id = req.id();
  c.SerialNo = req.serialno();
  c.Command_.assign(req.command().begin(), req.command().end());
  return c;
}

json::Bytes BytesOf(const std::string& s) {
  return json::Bytes(s.begin(), s.end());
}

}  // namespace

errors::Error Client::SchemaStream(const logger::Context& ctx) {
  using Out = ::driver::SchemaResult;
  using In = ::driver::SchemaRequest;
  return Serve<Out, In>(ctx, kSchema, "/driver.DriverService/SchemaStream",
                        [this](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
                          auto rctx =
                              WithGroup(logger::NewModuleContext(RequestContext(), kSchema.module));
                          Answer(s, kSchema, rctx, req.request(),
                                 [this](const logger::Context& c) -> errors::Result<json::Value> {
                                   auto r = driver_->Schema(c, *app_);
                                   if (!r.ok()) return r.error();
                                   return json::Value(std::move(*r));
                                 });
                        });
}

errors::Error Client::StartStream(const logger::Context& ctx) {
  using Out = ::driver::StartResult;
  using In = ::driver::StartRequest;
  return Serve<Out, In>(ctx, kStart, "/driver.DriverService/StartStream",
                        [this](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
                          StartInstance(s, req);
                        });
}

// Applies the parts of the configuration the framework itself needs, then queues the driver's own
// start. A configuration that does not decode is answered at once with the error and changes
// nothing: level, tables and group id stay as they were.
void Client::StartInstance(
    const std::shared_ptr<LinkStream<::driver::StartResult, ::driver::StartRequest>>& stream,
    const ::driver::StartRequest& req) {
  // On the receive loop: the caches, level and group id follow the new configuration before
  // the next request is read.
  logger::Context log_ctx = logger::NewModuleContext(logger::Context(), kStart.module);
  Instance instance;
  if (auto err = json::Unmarshal(req.config(), instance)) {
    ::driver::StartResult out;
    out.set_request(req.request());
    out.set_message(Envelope(err));
    if (!stream->Send(out)) {
      logger::WithContext(logger::NewErrorContext(log_ctx, errors::ErrEOF()))
          .Errorf("start: 解析配置的错误返回到驱动管理错误");
    }
    return;
  }
  if (instance.Debug) logger::SetLevel(*instance.Debug ? logger::DebugLevel : logger::InfoLevel);
  // Filled completely before it is handed over, and replaces the old tables instead of adding to
  // them, so devices dropped from the configuration disappear.
  auto snapshot = std::make_shared<DeviceTables::Snapshot>();
  for (const auto& table : instance.Tables) {
    for (const auto& device : table.Devices) {
      snapshot->cacheConfigNum[device.Id].insert(table.Id);
      // The last table wins: a device listed under table A and then B ends up with B here, while
      // cacheConfigNum holds both.
      snapshot->cacheConfig[device.Id] = table.Id;
    }
  }
  tables_.Replace(std::move(snapshot));
  // Must come before the request context is built below, so that its log lines carry the new
  // group. An empty id keeps the previous one.
  if (!instance.GroupId.empty()) cfg_.GroupID.Set(instance.GroupId);
  logger::Context rctx = WithGroup(logger::NewModuleContext(RequestContext(), kStart.module));
  // The driver gets the raw bytes, not the decoded Instance, so it can read fields the framework
  // does not know.
  Answer(stream, kStart, rctx, req.request(),
         [this,
          config = BytesOf(req.config())](const logger::Context& c) -> errors::Result<json::Value> {
           if (auto err = driver_->Start(c, *app_, config)) return err;
           return json::Value();
         });
}

// Run and write-tag share their messages and their handling; only the driver operation differs.
errors::Error Client::CommandStream(const logger::Context& ctx, const StreamSpec& spec,
                                    const char* method, CommandOp op) {
  using Out = ::driver::RunResult;
  using In = ::driver::RunRequest;
  return Serve<Out, In>(
      ctx, spec, method,
      [this, &spec, op](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
        auto rctx = WithGroup(
            logger::NewTDMContext(RequestContext(), req.tableid(), req.id(), spec.module));
        Answer(s, spec, rctx, req.request(),
               [this, op, command = CommandOf(req)](const logger::Context& c) {
                 return (driver_->*op)(c, *app_, command);
               });
      });
}

errors::Error Client::RunStream(const logger::Context& ctx) {
  return CommandStream(ctx, kRun, "/driver.DriverService/RunStream", &Driver::Run);
}

errors::Error Client::WriteTagStream(const logger::Context& ctx) {
  return CommandStream(ctx, kWriteTag, "/driver.DriverService/WriteTagStream", &Driver::WriteTag);
}

errors::Error Client::BatchRunStream(const logger::Context& ctx) {
  using Out = ::driver::BatchRunResult;
  using In = ::driver::BatchRunRequest;
  return Serve<Out, In>(
      ctx, kBatchRun, "/driver.DriverService/BatchRunStream",
      [this](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
        auto rctx = logger::NewTableContext(
            WithGroup(logger::NewModuleContext(RequestContext(), kBatchRun.module)), req.tableid());
        // One command and a list of ids go to the driver in a single call, and a single answer
        // covers them all.
        entity::BatchCommand command;
        command.Table = req.tableid();
        command.Ids.assign(req.id().begin(), req.id().end());
        command.SerialNo = req.serialno();
        command.Command = BytesOf(req.command());
        Answer(s, kBatchRun, rctx, req.request(),
               [this, command = std::move(command)](const logger::Context& c) {
                 return driver_->BatchRun(c, *app_, command);
               });
      });
}

// The same message type serves both ways: the request's data goes to the driver, and a new message
// carries the result back.
errors::Error Client::DebugStream(const logger::Context& ctx) {
  using Out = ::driver::Debug;
  using In = ::driver::Debug;
  return Serve<Out, In>(ctx, kDebug, "/driver.DriverService/DebugStream",
                        [this](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
                          auto rctx =
                              WithGroup(logger::NewModuleContext(RequestContext(), kDebug.module));
                          Answer(s, kDebug, rctx, req.request(),
                                 [this, data = BytesOf(req.data())](const logger::Context& c) {
                                   return driver_->Debug(c, *app_, data);
                                 });
                        });
}

errors::Error Client::HttpProxyStream(const logger::Context& ctx) {
  using Out = ::driver::HttpProxyResult;
  using In = ::driver::HttpProxyRequest;
  return Serve<Out, In>(
      ctx, kHttpProxy, "/driver.DriverService/HttpProxyStream",
      [this](const std::shared_ptr<LinkStream<Out, In>>& s, const In& req) {
        auto rctx = WithGroup(logger::NewModuleContext(RequestContext(), kHttpProxy.module));
        Answer(s, kHttpProxy, rctx, req.request(),
               [this, type = req.type(), headers = req.headers(), data = BytesOf(req.data())](
                   const logger::Context& c) -> errors::Result<json::Value> {
                 HttpHeader header;
                 // Headers are optional: an empty string is not valid JSON, so it skips decoding
                 // and the driver gets an empty header. Text that does not decode is answered as
                 // an error without calling the driver.
                 if (!headers.empty()) {
                   if (auto err = json::Unmarshal(headers, header)) {
                     return errors::Errorf("httpProxy流错误:%v", err);
                   }
                 }
                 return driver_->HttpProxy(c, *app_, type, header, data);
               });
      });
}

}  // namespace sdk::driver
