#pragma once
// The diagnostics listener: an HTTP server on the pprof address that serves a CPU profile in
// pprof format and a page of memory and thread statistics. Its failures are logged only; the
// process never stops because of it.
//
//   GET /debug/pprof/                   index
//   GET /debug/pprof/profile?seconds=N  CPU profile over N seconds (default 30, at most 600)
//   GET /debug/pprof/stats              memory and threads, as text
//
// Lifecycle: Start spawns the serving thread; Stop (or the destructor) ends it and joins it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "logger/context.h"

namespace httplib {
class Server;
}

namespace sdk::driver {

class DiagnosticsListener {
 public:
  // "host:port", with the host in brackets when it contains a colon.
  static std::string Address(const std::string& host, const std::string& port);

  static std::unique_ptr<DiagnosticsListener> Start(std::string host, std::string port);
  ~DiagnosticsListener();
  DiagnosticsListener(const DiagnosticsListener&) = delete;
  DiagnosticsListener& operator=(const DiagnosticsListener&) = delete;

  void Stop();
  // The port actually bound (when started with port 0), or 0 before binding / after failure.
  int bound_port() const { return bound_port_.load(); }
  // Whether the serving thread has finished (it failed or was stopped).
  bool finished() const { return finished_.load(); }
  // Whether a CPU profile is being taken.
  bool profiling() const { return profiling_.load(); }

 private:
  DiagnosticsListener(std::string host, std::string port);
  void Run();

  std::string host_;
  std::string port_;
  std::unique_ptr<httplib::Server> server_;
  logger::Context stop_;  // cancelled by Stop; ends a running profile
  std::atomic<int> bound_port_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> profiling_{false};
  std::thread thread_;
};

}  // namespace sdk::driver
