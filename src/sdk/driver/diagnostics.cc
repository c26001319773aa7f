#include "sdk/driver/diagnostics.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logger/logger.h"

namespace sdk::driver {
namespace {

std::mutex g_profile_mu;  // one CPU profile at a time: the profiler is process-wide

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

DiagnosticsListener::DiagnosticsListener(std::string host, std::string port)
    : host_(std::move(host)),
      port_(std::move(port)),
      server_(std::make_unique<httplib::Server>()),
      stop_(logger::Context().WithCancel()) {}

std::unique_ptr<DiagnosticsListener> DiagnosticsListener::Start(std::string host,
                                                                std::string port) {
  std::unique_ptr<DiagnosticsListener> l(new DiagnosticsListener(std::move(host), std::move(port)));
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
  pthread_setname_np(pthread_self(), "diagnostics");
  const std::string address = Address(host_, port_);
  logger::Infof("pprof启动: 地址=%s", address);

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
    stop_.WaitFor(std::chrono::seconds(seconds));
    ProfilerStop();
    std::string data = ReadFile(path);
    ::unlink(path);
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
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
  if (!error.empty()) logger::Errorf("pprof启动: 地址=%s. %v", address, error);
  finished_ = true;
}

}  // namespace sdk::driver
