#include "sdk/driver/diagnostics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "logger/logger.h"
#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"
#include "utils/task_pool.h"

namespace sdk::driver {
namespace {

std::mutex g_profile_mu;  // one CPU profile at a time: the profiler is process-wide

using Clock = std::chrono::steady_clock;

// A client has this long, in all, to send its request: one that trickles its headers (or sends
// nothing) would otherwise hold a serving thread as long as it likes.
constexpr auto kRequestLimit = std::chrono::seconds(5);
// Each read after the request line and headers.
constexpr auto kIoLimit = std::chrono::seconds(5);
// A client has this long to take its whole answer: one that reads slowly, or never, is dropped
// then. Answers are written by the intake as the client takes them, never by a serving thread.
constexpr auto kReplyLimit = std::chrono::seconds(30);
// Answers not yet taken by their clients, in bytes: past it the oldest one is dropped.
constexpr size_t kReplyBudget = 64 << 20;

// Connections a listener holds at most (waiting for their request, queued, or being answered):
// past it the oldest one still sending its request is closed first.
constexpr size_t kMaxConnections = 256;
// A request line and headers longer than this are not ours (every page is a short GET).
constexpr size_t kMaxHead = 16 << 10;
// Threads that answer complete requests, and complete requests that may wait for one.
constexpr size_t kServingThreads = 4;
constexpr size_t kServingQueue = 64;

// The health page, whole.
constexpr std::string_view kHealthAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nok\n";

// One connection whose request line and headers are in (`head`, read by the intake), read
// against the per-read limit. What the server writes is kept (`reply`), for the intake to send.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(int fd, std::string head, Clock::time_point arrived)
      : fd_(fd), head_(std::move(head)), arrived_(arrived) {}
  // When the request was complete.
  Clock::time_point arrived() const { return arrived_; }

  // Whether the client has closed its side or the connection failed.
  bool ClientGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool is_readable() const override {
    return taken_ < head_.size() || Wait(POLLIN, Clock::now() + kIoLimit);
  }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - taken_);
      std::memcpy(ptr, head_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!Wait(POLLIN, Clock::now() + kIoLimit)) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    reply_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  std::string TakeReply() { return std::move(reply_); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Wait(short events, Clock::time_point until) const {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;
      if (rc == 0 || errno != EINTR) return false;
    }
  }
  template <class Fn>
  void Address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fn(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::string head_;
  const Clock::time_point arrived_;
  size_t taken_ = 0;
  std::string reply_;
};

// The connection the calling serving thread is answering.
thread_local GuardedStream* t_connection = nullptr;

// The metrics page as rendered after `asked`: scrapes that came while a rendering was under way
// share the next one, so a burst of them costs a few renderings, not one each (a large page
// takes tens of milliseconds), and none gets a page older than its request.
std::shared_ptr<const std::string> MetricsPage(Clock::time_point asked) {
  static std::mutex mu;
  static std::condition_variable rendered;
  static std::shared_ptr<const std::string> page;  // guarded by mu
  static Clock::time_point began;                  // guarded by mu: when `page`'s rendering began
  static bool rendering = false;                   // guarded by mu
  std::unique_lock lock(mu);
  while (true) {
    if (page && began >= asked) return page;
    if (!rendering) break;
    rendered.wait(lock);  // the rendering under way began too early: the next one
  }
  rendering = true;
  // Whatever happens, the next scrape may render: none waits for a rendering that ended.
  struct Done {
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      rendering = false;
      rendered.notify_all();
    }
  } done{lock};
  const auto start = Clock::now();
  lock.unlock();
  auto fresh = std::make_shared<const std::string>(metrics::Registry::Default().Render());
  lock.lock();
  page = fresh;
  began = start;
  return fresh;
}

void CloseConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Reads the request line and headers of every accepted connection on one thread (epoll), so that
// a client that sends its request slowly, or never, holds a descriptor for at most kRequestLimit
// and no thread at all; only complete requests go to the serving threads. Their answers come
// back here and are written as each client takes them, so a client that reads slowly, or never,
// holds no serving thread either, and is dropped after kReplyLimit. At most kMaxConnections
// are open at once: a new connection past that closes the oldest one still sending its
// request, or else the oldest one still being answered.
class Intake {
 public:
  // Answers a request; gives the answer's bytes.
  using Serve = std::function<std::string(int fd, std::string head, Clock::time_point arrived)>;

  explicit Intake(Serve serve)
      : serve_(std::move(serve)),
        serving_(std::chrono::seconds(30), kServingThreads, kServingQueue) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Loop(); });
    pthread_setname_np(thread_.native_handle(), "http-intake");
  }
  ~Intake() { Stop(); }
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // On the accept thread: never waits.
  void Add(int fd) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      CloseConnection(fd);
      return;
    }
    if (open_ >= kMaxConnections) {
      if (!order_.empty()) {
        DropLocked(order_.front().second);
      } else if (!replyOrder_.empty()) {
        DropReplyLocked(replyOrder_.front().second);
      } else {
        CloseConnection(fd);  // every connection is being answered: this one waits its turn
        return;
      }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::uint64_t seq = ++seq_;
    pending_[fd] = Pending{seq, Clock::now() + kRequestLimit, {}};
    order_.emplace_back(seq, fd);
    ++open_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    Wake();  // the nearest deadline may have changed
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    serving_.Stop();
    std::lock_guard lock(mu_);
    for (auto& [fd, p] : pending_) CloseConnection(fd);
    pending_.clear();
    order_.clear();
    for (auto& [fd, r] : replies_) CloseConnection(fd);
    replies_.clear();
    replyOrder_.clear();
    ::close(epoll_);
    ::close(wake_);
  }

 private:
  struct Pending {
    std::uint64_t seq;
    Clock::time_point deadline;
    std::string head;
  };
  struct Reply {
    std::uint64_t seq;
    Clock::time_point deadline;
    std::string bytes;
    size_t sent = 0;
  };

  // Sends what the socket takes now. False when the connection failed.
  static bool SendSome(int fd, Reply& r) {
    while (r.sent < r.bytes.size()) {
      const ssize_t n = ::send(fd, r.bytes.data() + r.sent, r.bytes.size() - r.sent, MSG_NOSIGNAL);
      if (n > 0) {
        r.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // With the answer to the request of `fd` (on a serving thread, or the intake's for the health
  // page): what the client does not take at once is left to the intake.
  void Answer(int fd, std::string bytes) {
    Reply r{0, Clock::now() + kReplyLimit, std::move(bytes)};
    if (!SendSome(fd, r) || r.sent == r.bytes.size()) {
      CloseConnection(fd);
      std::lock_guard lock(mu_);
      --open_;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      CloseConnection(fd);
      --open_;
      return;
    }
    r.seq = ++seq_;
    replyBytes_ += r.bytes.size() - r.sent;
    replies_.emplace(fd, std::move(r));
    replyOrder_.emplace_back(replies_.at(fd).seq, fd);
    while (replyBytes_ > kReplyBudget && replyOrder_.size() > 1) {
      DropReplyLocked(replyOrder_.front().second);
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    Wake();  // the nearest deadline may have changed
  }

  void DropReplyLocked(int fd) {
    auto it = replies_.find(fd);
    if (it == replies_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(replyOrder_, [&](const auto& o) { return o.second == fd; });
    replyBytes_ -= it->second.bytes.size() - it->second.sent;
    replies_.erase(it);
    CloseConnection(fd);
    --open_;
  }

  // The nearest deadline of the connections read or answered, if any.
  std::optional<Clock::time_point> NextDeadlineLocked() const {
    std::optional<Clock::time_point> next;
    if (!order_.empty()) next = pending_.at(order_.front().second).deadline;
    if (!replyOrder_.empty()) {
      const auto d = replies_.at(replyOrder_.front().second).deadline;
      if (!next || d < *next) next = d;
    }
    return next;
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void DropLocked(int fd) {
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(order_, [&](const auto& o) { return o.second == fd; });
    pending_.erase(it);
    CloseConnection(fd);
    --open_;
  }

  // Reads what the client sent; true when its request line and headers are complete.
  bool ReadLocked(int fd, Pending& p, bool* failed) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.head.append(buf, static_cast<size_t>(n));
        if (p.head.find("\r\n\r\n") != std::string::npos) return true;
        if (p.head.size() > kMaxHead) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      break;  // closed, failed
    }
    *failed = true;
    return false;
  }

  void Loop() {
    epoll_event events[64];
    while (true) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        // The oldest connection of each kind has its nearest deadline.
        if (const auto next = NextDeadlineLocked()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
          timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
      }
      const int n = ::epoll_wait(epoll_, events, 64, timeout);
      std::vector<std::pair<int, std::string>> ready;
      const auto arrived = Clock::now();
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_) {
            std::uint64_t v;
            (void)!::read(wake_, &v, sizeof v);
            continue;
          }
          if (auto r = replies_.find(fd); r != replies_.end()) {
            const size_t before = r->second.sent;
            const bool ok = SendSome(fd, r->second);
            replyBytes_ -= r->second.sent - before;
            if (!ok || r->second.sent == r->second.bytes.size()) DropReplyLocked(fd);
            continue;
          }
          auto it = pending_.find(fd);
          if (it == pending_.end()) continue;
          bool failed = false;
          if (ReadLocked(fd, it->second, &failed)) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            std::erase_if(order_, [&](const auto& o) { return o.second == fd; });
            ready.emplace_back(fd, std::move(it->second.head));
            pending_.erase(it);
          } else if (failed) {
            DropLocked(fd);
          }
        }
        // Past the request limit, or the answer's.
        const auto now = Clock::now();
        while (!order_.empty() && pending_.at(order_.front().second).deadline <= now) {
          DropLocked(order_.front().second);
        }
        while (!replyOrder_.empty() && replies_.at(replyOrder_.front().second).deadline <= now) {
          DropReplyLocked(replyOrder_.front().second);
        }
      }
      for (auto& [fd, head] : ready) {
        // The health page says the process answers: it never queues behind other pages.
        if (head.starts_with("GET /healthz ") || head.starts_with("GET /healthz?")) {
          Answer(fd, std::string(kHealthAnswer));
          continue;
        }
        // The socket stays non-blocking: reads wait in the stream, the answer is written here.
        const auto r =
            serving_.TrySubmit([this, fd = fd, head = std::move(head), arrived]() mutable {
              Answer(fd, serve_(fd, std::move(head), arrived));
            });
        if (r != utils::TaskPool::Submitted::kAccepted) {
          CloseConnection(fd);
          std::lock_guard lock(mu_);
          --open_;
        }
      }
    }
  }

  const Serve serve_;
  std::mutex mu_;
  std::map<int, Pending> pending_;                        // guarded by mu_
  std::deque<std::pair<std::uint64_t, int>> order_;       // guarded by mu_: oldest first
  std::map<int, Reply> replies_;                          // guarded by mu_
  std::deque<std::pair<std::uint64_t, int>> replyOrder_;  // guarded by mu_: oldest first
  size_t replyBytes_ = 0;                                 // guarded by mu_: not yet sent
  size_t open_ = 0;                                       // guarded by mu_
  std::uint64_t seq_ = 0;                                 // guarded by mu_
  bool stopped_ = false;                                  // guarded by mu_
  int epoll_ = -1;
  int wake_ = -1;
  utils::TaskPool serving_;
  std::thread thread_;
};

// Runs the accept loop's hand-over on the accepting thread itself: the intake never waits.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// Hands every accepted connection to the intake; answers one request per connection.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer()
      : intake_([this](int fd, std::string head, Clock::time_point arrived) {
          return Serve(fd, std::move(head), arrived);
        }) {
    new_task_queue = [] { return new InlineQueue; };
    set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listener_ = sock;
    });
  }
  // The library listens with a backlog of 5: a burst of connections overflows it and each
  // dropped SYN costs its client a second. Listening again only raises the backlog.
  void WidenBacklog() {
    if (listener_ >= 0) ::listen(listener_, SOMAXCONN);
  }
  ~GuardedServer() override { intake_.Stop(); }
  void StopIntake() { intake_.Stop(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    intake_.Add(sock);
    return true;
  }
  std::string Serve(int fd, std::string head, Clock::time_point arrived) {
    GuardedStream stream(fd, std::move(head), arrived);
    t_connection = &stream;
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    t_connection = nullptr;
    return stream.TakeReply();
  }

  Intake intake_;
  int listener_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StatsPage() {
  std::string out;
  out += "# process\n";
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"VmPeak:", "VmSize:", "VmHWM:", "VmRSS:", "RssAnon:", "RssFile:",
                            "VmData:", "VmStk:", "Threads:"}) {
      if (line.rfind(key, 0) == 0) out += line + "\n";
    }
  }
  struct mallinfo2 mi = mallinfo2();
  out += "\n# heap (malloc)\n";
  out += fmt::format("arena:\t{} bytes\nmmap:\t{} bytes\nin_use:\t{} bytes\nfree:\t{} bytes\n",
                     mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks);
  out += "\n# threads\n";
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += fmt::format("{}\t{}\n", e->d_name, comm);
    }
    closedir(d);
  }
  return out;
}

constexpr const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>Profiles and statistics of this process:</p>\n"
    "<ul>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile in pprof format; "
    "?seconds=N sets the duration</li>\n"
    "<li><a href=\"stats\">stats</a>: memory and threads</li>\n"
    "</ul></body></html>\n";

// The listener's port, 0 to 65535 (0: any free one), or -1 when the text is not one.
long PortNumber(const std::string& port) {
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) return -1;
  return number;
}

}  // namespace

std::string DiagnosticsListener::Address(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string DiagnosticsListener::CheckAddress(const std::string& host, const std::string& port,
                                              bool* in_use) {
  *in_use = false;
  const std::string address = Address(host, port);
  if (PortNumber(port) < 0) {
    return fmt::format("listen tcp {}: invalid port \"{}\"", address, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc));
  }
  std::string error;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    const int e = errno;
    ::close(fd);
    if (bound) {
      error.clear();
      break;
    }
    if (e == EADDRINUSE) {
      *in_use = true;
      error.clear();
      break;
    }
    error = fmt::format("listen tcp {}: {}", address, std::strerror(e));
  }
  ::freeaddrinfo(found);
  return error;
}

DiagnosticsListener::DiagnosticsListener(std::string host, std::string port, Kind kind)
    : host_(std::move(host)),
      port_(std::move(port)),
      kind_(kind),
      server_(std::make_unique<GuardedServer>()),
      stop_(logger::Context().WithCancel()) {}

std::unique_ptr<DiagnosticsListener> DiagnosticsListener::Start(std::string host, std::string port,
                                                                Kind kind) {
  std::unique_ptr<DiagnosticsListener> l(
      new DiagnosticsListener(std::move(host), std::move(port), kind));
  l->thread_ = std::thread([p = l.get()] { p->Run(); });
  return l;
}

DiagnosticsListener::~DiagnosticsListener() {
  Stop();
}

void DiagnosticsListener::Stop() {
  stop_.Cancel();
  // The server may be between binding and listening: keep asking until the thread is out.
  while (thread_.joinable() && !finished_.load()) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
  static_cast<GuardedServer*>(server_.get())->StopIntake();
}

void DiagnosticsListener::Run() {
  pthread_setname_np(pthread_self(), kind_ == Kind::kProfiler ? "diagnostics" : "metrics");
  const std::string address = Address(host_, port_);
  const char* what = kind_ == Kind::kProfiler ? "pprof" : "metrics";
  logger::Infof("%s启动: 地址=%s", what, address);

  if (kind_ == Kind::kProfiler) ProfilerPages();
  server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    const GuardedStream* client = t_connection;
    res.set_content(*MetricsPage(client != nullptr ? client->arrived() : Clock::now()),
                    metrics::Exposition::kContentType);
  });
  server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  server_->Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    const auto report = metrics::Readiness::Default().Run();
    res.status = report.ready ? 200 : 503;
    res.set_content(report.body, "application/json");
  });

  std::string error;
  const long port = PortNumber(port_);
  if (port < 0) {
    error = fmt::format("listen tcp {}: invalid port \"{}\"", address, port_);
  } else if (!stop_.Done()) {
    errno = 0;
    int bound =
        port == 0
            ? server_->bind_to_any_port(host_)
            : (server_->bind_to_port(host_, static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (bound < 0) {
      int e = errno;
      error = fmt::format("listen tcp {}: {}", address,
                          e != 0 ? std::strerror(e) : "cannot bind the address");
    } else {
      bound_port_ = bound;
      static_cast<GuardedServer*>(server_.get())->WidenBacklog();
      if (!server_->listen_after_bind() && !stop_.Done()) {
        error = fmt::format("serve {}: the server stopped", address);
      }
    }
  }
  if (!error.empty()) logger::Errorf("%s启动: 地址=%s. %v", what, address, error);
  finished_ = true;
}

void DiagnosticsListener::ProfilerPages() {
  server_->Get("/debug/pprof/?", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  server_->Get("/debug/pprof/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatsPage(), "text/plain; charset=utf-8");
  });
  server_->Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
    long seconds = 30;
    if (req.has_param("seconds")) {
      const std::string s = req.get_param_value("seconds");
      char* end = nullptr;
      seconds = std::strtol(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || seconds <= 0 || seconds > 600) {
        res.status = 400;
        res.set_content("seconds must be a whole number from 1 to 600\n", "text/plain");
        return;
      }
    }
    std::unique_lock lock(g_profile_mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      res.status = 409;
      res.set_content("a CPU profile is already running\n", "text/plain");
      return;
    }
    char path[] = "/tmp/cpu-profile-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      res.status = 500;
      res.set_content("cannot create the profile file\n", "text/plain");
      return;
    }
    ::close(fd);
    if (ProfilerStart(path) == 0) {
      ::unlink(path);
      res.status = 500;
      res.set_content("cannot start the CPU profiler\n", "text/plain");
      return;
    }
    profiling_ = true;
    // Until the time is up, the listener stops, or the client goes away (nobody would read it).
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    GuardedStream* client = t_connection;
    bool gone = false;
    while (Clock::now() < until && !stop_.WaitFor(std::chrono::milliseconds(100))) {
      if (client != nullptr && client->ClientGone()) {
        gone = true;
        break;
      }
    }
    ProfilerStop();
    profiling_ = false;
    if (gone) {
      ::unlink(path);
      res.status = 499;
      return;
    }
    std::string data = ReadFile(path);
    ::unlink(path);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
  });
}

}  // namespace sdk::driver
