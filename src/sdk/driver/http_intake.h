#pragma once
// The connections of one HTTP listener, on one of the process's network threads: it accepts,
// reads every request line and headers, and writes every answer as its client takes it, so that
// a client that sends slowly or never, or reads slowly or never, holds a descriptor for a
// bounded time and no thread at all. Only complete requests go to the serving threads, a fixed
// set shared by the listeners ("http-N"). At most kMaxConnections are open at once: a new
// connection past that closes the oldest one still sending its request, or else the oldest one
// still being answered. The health page is answered on the network thread, so it never queues
// behind other pages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "utils/event_loop.h"
#include "utils/every.h"
#include "utils/task_lane.h"

namespace sdk::driver {

class HttpIntake : public std::enable_shared_from_this<HttpIntake> {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers a complete request (its line and headers in `head`; the rest, if any, still on
  // `fd`) on a serving thread; gives the answer's bytes.
  using Serve = std::function<std::string(int fd, std::string head, Clock::time_point arrived)>;

  // Takes `listener` (bound and listening): from now on its connections are accepted.
  static std::shared_ptr<HttpIntake> Start(int listener, Serve serve);
  ~HttpIntake();
  HttpIntake(const HttpIntake&) = delete;
  HttpIntake& operator=(const HttpIntake&) = delete;

  // Stops accepting, waits for the answers under way, closes every connection and the
  // listener. Idempotent.
  void Stop();

 private:
  enum class Phase { kReading, kServing, kReplying };
  struct Conn;
  class Acceptor;

  HttpIntake(int listener, Serve serve);
  // Network thread only, from here on.
  void Accept();
  void Add(int fd);
  void OnEvents(int fd, std::uint32_t events);
  void Answer(int fd, std::uint64_t seq, std::string bytes);
  void Close(int fd);
  void DropExpired();
  void ArmTimer();
  void CloseAll(bool in_loop);

  const int listener_;
  const Serve serve_;
  utils::EventLoop& loop_;
  utils::TaskLane serving_;
  std::unique_ptr<Acceptor> acceptor_;
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::uint64_t seq_ = 0;
  size_t replyBytes_ = 0;  // answers' bytes not yet taken by their clients
  std::uint64_t timer_ = 0;
  Clock::time_point timerAt_{};
  bool stopped_ = false;
  utils::Every failures_{std::chrono::seconds(10)};  // accept failures logged at most this often
};

}  // namespace sdk::driver
