#include "sdk/driver/diagnostics.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logger/logger.h"
#include "sdk/metrics/readiness.h"
#include "sdk/metrics/registry.h"

namespace sdk::driver {
namespace {

std::mutex g_profile_mu;  // one CPU profile at a time: the profiler is process-wide

using Clock = std::chrono::steady_clock;

// A client has this long, in all, to send its request: one that trickles its headers (or sends
// nothing) would otherwise hold a serving thread as long as it likes.
constexpr auto kRequestLimit = std::chrono::seconds(5);
// Each write of an answer, and each read after the request line and headers.
constexpr auto kIoLimit = std::chrono::seconds(5);

// One accepted connection, read against the whole-request limit.
class GuardedStream : public httplib::Stream {
 public:
  explicit GuardedStream(int fd) : fd_(fd), request_deadline_(Clock::now() + kRequestLimit) {}

  // The request line and headers are in: later reads get the per-read limit.
  void RequestRead() { request_read_ = true; }
  // Whether the client has closed its side or the connection failed.
  bool ClientGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool is_readable() const override { return Wait(POLLIN, ReadLimit()); }
  bool is_writable() const override { return Wait(POLLOUT, Clock::now() + kIoLimit); }
  ssize_t read(char* ptr, size_t size) override {
    if (!Wait(POLLIN, ReadLimit())) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!Wait(POLLOUT, Clock::now() + kIoLimit)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point ReadLimit() const {
    return request_read_ ? Clock::now() + kIoLimit : request_deadline_;
  }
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
  Clock::time_point request_deadline_;
  bool request_read_ = false;
};

// The connection the calling serving thread is answering.
thread_local GuardedStream* t_connection = nullptr;

// Serves one request per connection through GuardedStream.
class GuardedServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      GuardedStream stream(sock);
      t_connection = &stream;
      bool closed = false;
      ok = process_request(stream, true, closed,
                           [&stream](httplib::Request&) { stream.RequestRead(); });
      t_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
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

}  // namespace

std::string DiagnosticsListener::Address(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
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
}

void DiagnosticsListener::Run() {
  pthread_setname_np(pthread_self(), kind_ == Kind::kProfiler ? "diagnostics" : "metrics");
  const std::string address = Address(host_, port_);
  const char* what = kind_ == Kind::kProfiler ? "pprof" : "metrics";
  logger::Infof("%s启动: 地址=%s", what, address);

  if (kind_ == Kind::kProfiler) ProfilerPages();
  server_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::Registry::Default().Render(), metrics::Exposition::kContentType);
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
  char* end = nullptr;
  long port = std::strtol(port_.c_str(), &end, 10);
  if (port_.empty() || *end != '\0' || port < 0 || port > 65535) {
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
