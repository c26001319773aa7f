// manager-sim: a small driver manager for the demo and for trying the driver by hand.
//
//   manager-sim [--port N] [--start FILE] [--script FILE] [--exit] [REQUEST...]
//
// Serves the manager protocol on 127.0.0.1:N (default 9224) and answers health checks. When
// the driver's streams open it sends the start request in FILE (again after every reconnect),
// then the requests given on the command line and in the script file, once, in that order,
// and prints each answer. A REQUEST (or a script line; '#' starts a comment) is one of:
//   schema
//   run <table> <device> <command json>      write-tag <table> <device> <command json>
//   batch-run <table> <id,id,...> <command json>
//   debug <data>                             http-proxy <type> <headers json> <body>
//   debug-parse <script file|-> <topic> <payload>
//   debug-command <script file|-> <command json, the device in its "tableData">
//   sleep <milliseconds>
// A run's serial number is its request id (sim-N). debug-parse and debug-command try a table
// script through the HTTP-proxy stream ("-": the driver's default script). Events, command logs
// and record calls from the driver are printed as they arrive and accepted. Ctrl-C stops it;
// with --exit it ends after the last request's answer.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fixtures/fake_manager.h"

namespace {

using namespace std::chrono_literals;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Splits off the first n-1 words; the last field keeps the rest of the line (JSON may hold
// blanks).
std::vector<std::string> Fields(const std::string& line, size_t n) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (out.size() + 1 < n && in >> word) out.push_back(word);
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::string ScriptText(const std::string& file) {
  return file == "-" ? std::string() : tools::Slurp(file, "manager-sim");
}

class Sim {
 public:
  explicit Sim(int port) : manager_(port) {
    // The platform accepts what the driver reports.
    ::driver::Response ok;
    ok.set_status(true);
    ok.set_code(200);
    manager_.SetResponse(ok);
  }
  fixtures::FakeManager& manager() { return manager_; }

  // Sends one request and prints its answer; false on a malformed request.
  bool Do(const std::string& line) {
    const std::string id = "sim-" + std::to_string(++seq_);
    auto f = Fields(line, 1);
    if (f.empty()) return true;
    std::istringstream first(line);
    std::string verb;
    first >> verb;
    if (verb == "sleep") {
      auto a = Fields(line, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(a.size() > 1 ? std::stol(a[1]) : 0));
      return true;
    }
    std::printf("-> %s [%s]\n", line.c_str(), id.c_str());
    std::fflush(stdout);
    if (verb == "schema") {
      ::driver::SchemaRequest r;
      r.set_request(id);
      return Print("schema", manager_.schema, r, id, 60s,
                   [](const auto& m) { return m.message(); });
    }
    if (verb == "run" || verb == "write-tag") {
      auto a = Fields(line, 4);
      if (a.size() < 4) return false;
      ::driver::RunRequest r;
      r.set_request(id);
      r.set_tableid(a[1]);
      r.set_id(a[2]);
      r.set_serialno(id);
      r.set_command(a[3]);
      auto& slot = verb == "run" ? manager_.run : manager_.write_tag;
      return Print(verb, slot, r, id, 60s, [](const auto& m) { return m.message(); });
    }
    if (verb == "batch-run") {
      auto a = Fields(line, 4);
      if (a.size() < 4) return false;
      ::driver::BatchRunRequest r;
      r.set_request(id);
      r.set_tableid(a[1]);
      std::istringstream ids(a[2]);
      for (std::string one; std::getline(ids, one, ',');) r.add_id(one);
      r.set_serialno(id);
      r.set_command(a[3]);
      return Print(verb, manager_.batch_run, r, id, 60s, [](const auto& m) { return m.message(); });
    }
    if (verb == "debug") {
      auto a = Fields(line, 2);
      ::driver::Debug r;
      r.set_request(id);
      if (a.size() > 1) r.set_data(a[1]);
      return Print(verb, manager_.debug, r, id, 60s, [](const auto& m) { return m.data(); });
    }
    if (verb == "debug-parse" || verb == "debug-command") {
      const bool parse = verb == "debug-parse";
      auto a = Fields(line, parse ? 4 : 3);
      if (a.size() < 3) return false;
      ::driver::HttpProxyRequest r;
      r.set_request(id);
      r.set_type(parse ? "debugParse" : "debugCommand");
      r.set_headers("{}");
      const std::string script = tools::Quote(ScriptText(a[1]));
      if (parse) {
        r.set_data(R"({"topic":)" + tools::Quote(a[2]) + R"(,"payload":)" +
                   tools::Quote(a.size() > 3 ? a[3] : "") + R"(,"javascript":)" + script + "}");
      } else {
        r.set_data(R"({"command":)" + a[2] + R"(,"javascript":)" + script + "}");
      }
      return Print(verb, manager_.http_proxy, r, id, 60s, [](const auto& m) { return m.data(); });
    }
    if (verb == "http-proxy") {
      auto a = Fields(line, 4);
      if (a.size() < 3) return false;
      ::driver::HttpProxyRequest r;
      r.set_request(id);
      r.set_type(a[1]);
      r.set_headers(a[2]);
      if (a.size() > 3) r.set_data(a[3]);
      return Print(verb, manager_.http_proxy, r, id, 60s, [](const auto& m) { return m.data(); });
    }
    return false;
  }

  void SendStart(const std::string& config) {
    const std::string id = "sim-start-" + std::to_string(++seq_);
    ::driver::StartRequest r;
    r.set_request(id);
    r.set_config(config);
    std::printf("-> start [%s]\n", id.c_str());
    std::fflush(stdout);
    Print("start", manager_.start, r, id, 600s, [](const auto& m) { return m.message(); });
  }

  // Prints the platform calls that came in since the last look.
  void PrintCalls() {
    auto calls = manager_.calls();
    for (size_t i = printed_calls_; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if (c.method == "FindTableData") {
        std::printf("<- FindTableData table=%s id=%s\n", c.table_request.tableid().c_str(),
                    c.table_request.tabledataid().c_str());
      } else {
        std::printf("<- %s project=%s %s\n", c.method.c_str(), c.request.project().c_str(),
                    c.request.data().c_str());
      }
    }
    printed_calls_ = calls.size();
    const int health = manager_.health_calls;
    if (health > 0 && printed_health_ == 0) {
      const auto h = manager_.last_health();
      std::printf("<- health check service=%s project=%s driver=%s (answered SERVING)\n",
                  h.service().c_str(), h.projectid().c_str(), h.driverid().c_str());
    }
    printed_health_ = health;
    std::fflush(stdout);
  }

  void PrintIdentity() {
    auto md = manager_.schema.metadata();
    std::printf("driver streams open: service=%s project=%s driver=%s name=%s\n",
                Unhex(md["serviceid"]).c_str(), Unhex(md["projectid"]).c_str(),
                Unhex(md["driverid"]).c_str(), Unhex(md["drivername"]).c_str());
    std::fflush(stdout);
  }

 private:
  // Sends, then waits for the answer and prints it.
  template <class Slot, class Request, class Payload>
  bool Print(const std::string& what, Slot& slot, const Request& r, const std::string& id,
             std::chrono::seconds limit, Payload payload) {
    const bool sent = slot.Send(r);
    const auto answer = sent ? slot.Await(id, limit) : std::nullopt;
    if (!sent) {
      std::printf("<- %s: not sent, the stream is not open\n", what.c_str());
    } else if (!answer) {
      std::printf("<- %s: no answer\n", what.c_str());
    } else {
      std::printf("<- %s: %s\n", what.c_str(), payload(*answer).c_str());
    }
    std::fflush(stdout);
    return true;
  }

  fixtures::FakeManager manager_;
  int seq_ = 0;
  size_t printed_calls_ = 0;
  int printed_health_ = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: manager-sim [--port N] [--start FILE] [--script FILE] [--exit] "
               "[REQUEST...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int port = 9224;
  std::string start_file;
  std::vector<std::string> requests;
  bool exit_after = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(Usage());
      return argv[++i];
    };
    if (a == "--port") {
      const std::string v = next();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) return Usage();
      port = static_cast<int>(n);
    } else if (a == "--start") {
      start_file = next();
    } else if (a == "--script") {
      std::istringstream lines(tools::Slurp(next(), "manager-sim"));
      for (std::string line; std::getline(lines, line);) {
        if (auto hash = line.find('#'); hash != std::string::npos && line.find('{') > hash) {
          line.erase(hash);
        }
        if (line.find_first_not_of(" \t\r") != std::string::npos) requests.push_back(line);
      }
    } else if (a == "--exit") {
      exit_after = true;
    } else if (a.rfind("-", 0) == 0) {
      return Usage();  // -h, --help, or a flag it does not know
    } else {
      requests.push_back(a);
    }
  }
  const std::string start_config =
      start_file.empty() ? "" : tools::Slurp(start_file, "manager-sim");

  Sim sim(port);
  std::printf("manager-sim: listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int starts_seen = 0;
  bool requests_done = false;
  timespec tick{0, 100L * 1000 * 1000};
  while (true) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    sim.PrintCalls();
    auto& m = sim.manager();
    if (m.OpenStreams() < 7) continue;
    if (m.start.opens() > starts_seen) {
      starts_seen = m.start.opens();
      sim.PrintIdentity();
      if (!start_config.empty()) sim.SendStart(start_config);
    }
    if (!requests_done) {
      requests_done = true;
      for (const auto& r : requests) {
        if (!sim.Do(r)) std::printf("manager-sim: cannot read request \"%s\"\n", r.c_str());
      }
      sim.PrintCalls();
      if (exit_after) break;
    }
  }
  std::printf("manager-sim: stopped\n");
  return 0;
}
