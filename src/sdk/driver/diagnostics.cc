#include "sdk/driver/diagnostics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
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
#include "sdk/driver/http_intake.h"
#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {
namespace {

std::mutex g_profile_mu;  // one CPU profile at a time: the profiler is process-wide

using Clock = std::chrono::steady_clock;

// Each read of a request's body: the line and headers were read by the intake.
constexpr auto kIoLimit = std::chrono::seconds(5);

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

// Routes a complete request to its page; the intake owns the connection.
class Router : public httplib::Server {
 public:
  std::string Serve(int fd, std::string head, Clock::time_point arrived) {
    GuardedStream stream(fd, std::move(head), arrived);
    t_connection = &stream;
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    t_connection = nullptr;
    return stream.TakeReply();
  }
};

// Binds a listening socket for `host`:`port` (the first of its addresses that binds), or gives
// -1 and the error, setting `in_use` when the address is taken.
int BindListener(const std::string& host, const std::string& port, std::string* error,
                 bool* in_use) {
  *in_use = false;
  const std::string address = DiagnosticsListener::Address(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    *error = fmt::format("listen tcp {}: {}", address, ::gai_strerror(rc));
    return -1;
  }
  int bound = -1;
  *error = fmt::format("listen tcp {}: cannot bind the address", address);
  for (addrinfo* a = found; a != nullptr && bound < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) {
      // "::" takes IPv4 clients too, whatever the system's default.
      const int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // A burst of scrapes must not overflow a short backlog: each dropped SYN costs its client
    // a second.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      bound = fd;
      break;
    }
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) *in_use = true;
    *error = fmt::format("listen tcp {}: {}", address, std::strerror(e));
  }
  ::freeaddrinfo(found);
  if (bound >= 0) error->clear();
  return bound;
}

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
  if (PortNumber(port) < 0) {
    return fmt::format("listen tcp {}: invalid port \"{}\"", Address(host, port), port);
  }
  std::string error;
  const int fd = BindListener(host, port, &error, in_use);
  if (fd >= 0) ::close(fd);
  // An address in use now (perhaps by a running driver) is not an error here.
  return *in_use ? std::string() : error;
}

DiagnosticsListener::DiagnosticsListener(std::string host, std::string port, Kind kind)
    : host_(std::move(host)),
      port_(std::move(port)),
      kind_(kind),
      router_(std::make_unique<Router>()),
      stop_(logger::Context().WithCancel()) {}

std::unique_ptr<DiagnosticsListener> DiagnosticsListener::Start(std::string host, std::string port,
                                                                Kind kind) {
  std::unique_ptr<DiagnosticsListener> l(
      new DiagnosticsListener(std::move(host), std::move(port), kind));
  l->Listen();
  return l;
}

DiagnosticsListener::~DiagnosticsListener() {
  Stop();
}

void DiagnosticsListener::Stop() {
  stop_.Cancel();  // a profile under way ends now, and with it its serving thread's wait
  if (intake_) intake_->Stop();
  finished_ = true;
}

void DiagnosticsListener::Listen() {
  const std::string address = Address(host_, port_);
  const char* what = kind_ == Kind::kProfiler ? "pprof" : "metrics";
  logger::Infof("%s启动: 地址=%s", what, address);

  if (kind_ == Kind::kProfiler) ProfilerPages();
  router_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    const GuardedStream* client = t_connection;
    res.set_content(*MetricsPage(client != nullptr ? client->arrived() : Clock::now()),
                    metrics::Exposition::kContentType);
  });
  router_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  router_->Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    const auto report = metrics::Readiness::Default().Run();
    res.status = report.ready ? 200 : 503;
    res.set_content(report.body, "application/json");
  });

  std::string error;
  bool in_use = false;
  int fd = -1;
  if (PortNumber(port_) < 0) {
    error = fmt::format("listen tcp {}: invalid port \"{}\"", address, port_);
  } else {
    fd = BindListener(host_, port_, &error, &in_use);
  }
  if (fd < 0) {
    logger::Errorf("%s启动: 地址=%s. %v", what, address, error);
    finished_ = true;
    return;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    bound_port_ =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  auto* router = static_cast<Router*>(router_.get());
  intake_ = HttpIntake::Start(fd, [router](int conn, std::string head, Clock::time_point arrived) {
    return router->Serve(conn, std::move(head), arrived);
  });
}

void DiagnosticsListener::ProfilerPages() {
  router_->Get("/debug/pprof/?", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  router_->Get("/debug/pprof/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatsPage(), "text/plain; charset=utf-8");
  });
  router_->Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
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
