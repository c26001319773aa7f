#pragma once
// The diagnostics listeners: HTTP servers whose failures are logged only; the process never
// stops because of them. The profiler's listener (on the pprof address) serves a CPU profile in
// pprof format and a page of memory and thread statistics; it and the metrics listener both
// serve the metrics and the health pages.
//
//   GET /debug/pprof/                   index                         (profiler only)
//   GET /debug/pprof/profile?seconds=N  CPU profile over N seconds (default 30, at most 600)
//   GET /debug/pprof/stats              memory and threads, as text
//   GET /metrics                        every series, Prometheus text format 0.0.4
//   GET /healthz                        200 while the process serves
//   GET /readyz                         200 when every readiness check passes, else 503; JSON
//
// Connections: accepted, read and answered on a network thread (the request line and headers
// within 5 s); complete requests are answered by the 4 serving threads the listeners share. At
// most 256 connections are open at once; past that the oldest one still sending its request is
// closed, so slow or idle clients hold neither threads nor more than that many descriptors, and
// /healthz is answered at once whatever they do.
//
// Lifecycle: Start binds the address and hands it to the network thread; Stop (or the
// destructor) closes it and every connection, once the answers under way are done.

#include <atomic>
#include <memory>
#include <string>

#include "logger/context.h"

namespace httplib {
class Server;
}

namespace sdk::driver {
class HttpIntake;
}

namespace sdk::driver {

class DiagnosticsListener {
 public:
  // "host:port", with the host in brackets when it contains a colon.
  static std::string Address(const std::string& host, const std::string& port);

  // Whether the listener could serve on the address: the port is a number, the host resolves
  // and the address can be bound here (bound and let go at once). The error is the text the
  // listener would log; an address in use now (perhaps by a running driver) is not one, and
  // sets `in_use`.
  static std::string CheckAddress(const std::string& host, const std::string& port, bool* in_use);

  enum class Kind { kProfiler, kMetrics };
  static std::unique_ptr<DiagnosticsListener> Start(std::string host, std::string port,
                                                    Kind kind = Kind::kProfiler);
  ~DiagnosticsListener();
  DiagnosticsListener(const DiagnosticsListener&) = delete;
  DiagnosticsListener& operator=(const DiagnosticsListener&) = delete;

  void Stop();
  // The port actually bound (when started with port 0), or 0 before binding / after failure.
  int bound_port() const { return bound_port_.load(); }
  // Whether the listener has finished (it failed or was stopped).
  bool finished() const { return finished_.load(); }
  // Whether a CPU profile is being taken.
  bool profiling() const { return profiling_.load(); }

 private:
  DiagnosticsListener(std::string host, std::string port, Kind kind);
  void Listen();
  void ProfilerPages();

  std::string host_;
  std::string port_;
  Kind kind_;
  std::unique_ptr<httplib::Server> router_;
  logger::Context stop_;  // cancelled by Stop; ends a running profile
  std::atomic<int> bound_port_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> profiling_{false};
  std::shared_ptr<HttpIntake> intake_;
};

}  // namespace sdk::driver
