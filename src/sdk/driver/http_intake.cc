#include "sdk/driver/http_intake.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace sdk::driver {
namespace {

using Clock = HttpIntake::Clock;

// A client has this long, in all, to send its request line and headers.
constexpr auto kRequestLimit = std::chrono::seconds(5);
// A client has this long to take its whole answer: one that reads slowly, or never, is dropped
// then.
constexpr auto kReplyLimit = std::chrono::seconds(30);
// Answers not yet taken by their clients, in bytes: past it the oldest one is dropped.
constexpr size_t kReplyBudget = 64 << 20;
// Connections a listener holds at most (waiting for their request, queued, or being answered).
constexpr size_t kMaxConnections = 256;
// A request line and headers longer than this are not ours (every page is a short GET).
constexpr size_t kMaxHead = 16 << 10;
// How long the listener is left alone after an accept failed for want of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Threads that answer complete requests (shared by the listeners), each listener's share of
// them, and complete requests that may wait for one.
constexpr size_t kServingThreads = 4;
constexpr size_t kServingQueue = 64;

constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nok\n";

utils::FairExecutor& ServingThreads() {
  // Started with the first listener, never destroyed: the lanes on it are stopped by their
  // listeners.
  static auto* threads = new utils::FairExecutor(kServingThreads, "http");
  return *threads;
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

struct HttpIntake::Conn final : utils::EventLoop::Watcher {
  Conn(HttpIntake& owner, int fd, std::uint64_t id) : owner(owner), fd(fd), id(id) {}
  void OnEvents(std::uint32_t events) override { owner.OnEvents(fd, events); }

  // Reads what the client sent; true when its request line and headers are complete, and sets
  // `failed` when the client is gone or sends too much.
  bool Read(bool* failed) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        head.append(buf, static_cast<size_t>(n));
        if (head.find("\r\n\r\n") != std::string::npos) return true;
        if (head.size() > kMaxHead) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      break;  // closed, failed
    }
    *failed = true;
    return false;
  }

  // Sends what the socket takes now. False when the connection failed.
  bool Send() {
    while (sent < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }
  size_t unsent() const { return reply.size() - sent; }

  HttpIntake& owner;
  const int fd;
  const std::uint64_t id;  // tells this connection from a later one on the same descriptor
  Phase phase = Phase::kReading;
  Clock::time_point deadline = Clock::now() + kRequestLimit;  // of the phase, when it has one
  std::string head;
  std::string reply;
  size_t sent = 0;
};

class HttpIntake::Acceptor final : public utils::EventLoop::Watcher {
 public:
  explicit Acceptor(HttpIntake& owner) : owner_(owner) {}
  void OnEvents(std::uint32_t) override { owner_.Accept(); }

 private:
  HttpIntake& owner_;
};

HttpIntake::HttpIntake(int listener, Serve serve)
    : listener_(listener),
      serve_(std::move(serve)),
      loop_(utils::EventLoops::Shared().Pick()),
      serving_(ServingThreads(), kServingThreads, kServingQueue),
      acceptor_(std::make_unique<Acceptor>(*this)) {}

std::shared_ptr<HttpIntake> HttpIntake::Start(int listener, Serve serve) {
  std::shared_ptr<HttpIntake> intake(new HttpIntake(listener, std::move(serve)));
  const bool running =
      intake->loop_.Run([&] { intake->loop_.Watch(listener, EPOLLIN, intake->acceptor_.get()); });
  if (!running) intake->Stop();
  return intake;
}

HttpIntake::~HttpIntake() {
  Stop();
}

void HttpIntake::Stop() {
  bool first = false;
  const bool in_loop = loop_.Run([&] {
    if (stopped_) return;
    stopped_ = true;
    first = true;
    loop_.Unwatch(listener_);
  });
  if (!in_loop) {
    // The loop has ended: nobody else runs here, and it watches nothing any more.
    first = !std::exchange(stopped_, true);
  }
  if (!first) return;
  // Answers under way come back to the loop, where the connections are closed after them.
  serving_.Stop();
  if (!loop_.Run([this] { CloseAll(true); })) CloseAll(false);
}

void HttpIntake::CloseAll(bool in_loop) {
  if (timer_ != 0) loop_.Cancel(timer_);
  timer_ = 0;
  for (auto& [fd, c] : conns_) {
    if (in_loop && c->phase != Phase::kServing) loop_.Unwatch(fd);
    CloseConnection(fd);
  }
  conns_.clear();
  replyBytes_ = 0;
  ::close(listener_);
}

void HttpIntake::Accept() {
  while (!stopped_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Add(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // none left
    // Out of descriptors or buffers: the pending connections stay in the backlog, and the
    // listener is left alone for a while rather than woken at every round of the loop.
    if (failures_.Due()) {
      logger::Warnf("诊断监听: 接受连接失败, %s; 稍后重试", std::strerror(errno));
    }
    loop_.Unwatch(listener_);
    loop_.After(kAcceptPause, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && !self->stopped_) {
        self->loop_.Watch(self->listener_, EPOLLIN, self->acceptor_.get());
      }
    });
    return;
  }
}

void HttpIntake::Add(int fd) {
  if (conns_.size() >= kMaxConnections) {
    // The oldest still sending its request, else the oldest still being answered: its phase
    // began first, so its deadline is the nearest.
    int oldest = -1;
    for (Phase phase : {Phase::kReading, Phase::kReplying}) {
      Clock::time_point first = Clock::time_point::max();
      for (const auto& [cfd, c] : conns_) {
        if (c->phase == phase && c->deadline < first) {
          first = c->deadline;
          oldest = cfd;
        }
      }
      if (oldest >= 0) break;
    }
    if (oldest < 0) {
      CloseConnection(fd);  // every connection is being answered: this one waits its turn
      return;
    }
    Close(oldest);
  }
  auto& c = conns_[fd];
  c = std::make_unique<Conn>(*this, fd, ++seq_);
  loop_.Watch(fd, EPOLLIN | EPOLLRDHUP, c.get());
  ArmTimer();
}

void HttpIntake::OnEvents(int fd, std::uint32_t) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (c.phase == Phase::kReplying) {
    const size_t before = c.unsent();
    const bool ok = c.Send();
    replyBytes_ -= before - c.unsent();
    if (!ok || c.unsent() == 0) Close(fd);
    return;
  }
  if (c.phase != Phase::kReading) return;
  bool failed = false;
  if (!c.Read(&failed)) {
    if (failed) Close(fd);
    return;
  }
  loop_.Unwatch(fd);
  c.phase = Phase::kServing;
  std::string head = std::move(c.head);
  if (head.starts_with("GET /healthz ") || head.starts_with("GET /healthz?")) {
    // The health page says the process answers: it never queues behind other pages.
    Answer(fd, c.id, std::string(kHealthAnswer));
    return;
  }
  const auto arrived = Clock::now();
  auto self = shared_from_this();
  // The socket stays non-blocking: a body is read by the serving thread with its own limit,
  // the answer is written here.
  const auto submitted =
      serving_.TrySubmit([self, fd, id = c.id, head = std::move(head), arrived]() mutable {
        std::string bytes = self->serve_(fd, std::move(head), arrived);
        self->loop_.Post([self, fd, id, bytes = std::move(bytes)]() mutable {
          self->Answer(fd, id, std::move(bytes));
        });
      });
  if (submitted != utils::TaskLane::Submitted::kAccepted) Close(fd);
}

void HttpIntake::Answer(int fd, std::uint64_t id, std::string bytes) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second->id != id || it->second->phase != Phase::kServing) return;
  Conn& c = *it->second;
  c.reply = std::move(bytes);
  if (!c.Send() || c.unsent() == 0) {
    Close(fd);
    return;
  }
  c.phase = Phase::kReplying;
  c.deadline = Clock::now() + kReplyLimit;
  replyBytes_ += c.unsent();
  loop_.Watch(fd, EPOLLOUT, &c);
  // Past the budget the oldest answers go, never the last one.
  while (replyBytes_ > kReplyBudget) {
    int oldest = -1;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [cfd, other] : conns_) {
      if (cfd != fd && other->phase == Phase::kReplying && other->deadline < first) {
        first = other->deadline;
        oldest = cfd;
      }
    }
    if (oldest < 0) break;
    Close(oldest);
  }
  ArmTimer();
}

void HttpIntake::Close(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (it->second->phase != Phase::kServing) loop_.Unwatch(fd);
  if (it->second->phase == Phase::kReplying) replyBytes_ -= it->second->unsent();
  conns_.erase(it);
  CloseConnection(fd);
}

void HttpIntake::DropExpired() {
  const auto now = Clock::now();
  std::vector<int> expired;
  for (const auto& [fd, c] : conns_) {
    if (c->phase != Phase::kServing && c->deadline <= now) expired.push_back(fd);
  }
  for (int fd : expired) Close(fd);
}

void HttpIntake::ArmTimer() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [fd, c] : conns_) {
    if (c->phase != Phase::kServing) next = std::min(next, c->deadline);
  }
  if (timer_ != 0 && timerAt_ <= next) return;  // an earlier one is set: it re-arms
  if (timer_ != 0) loop_.Cancel(timer_);
  timer_ = 0;
  if (next == Clock::time_point::max()) return;
  timerAt_ = next;
  timer_ = loop_.At(next, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->timer_ = 0;
    self->DropExpired();
    self->ArmTimer();
  });
}

}  // namespace sdk::driver
