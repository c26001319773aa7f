#include "sdk/conn/mq/dials.h"

namespace sdk::conn::mq::detail {
namespace {

constexpr size_t kSocketDials = 4;
constexpr size_t kWebSocketDials = 2;

utils::FairExecutor& DialThreads() {
  // Never destroyed: a dial still waiting for its resolver at exit holds up nothing.
  static auto* threads = new utils::FairExecutor(kSocketDials + kWebSocketDials, "dial");
  return *threads;
}

}  // namespace

utils::TaskLane& SocketDials() {
  static auto* lane = new utils::TaskLane(DialThreads(), kSocketDials);  // one dial per connection
  return *lane;
}

utils::TaskLane& WebSocketDials() {
  static auto* lane = new utils::TaskLane(DialThreads(), kWebSocketDials);
  return *lane;
}

}  // namespace sdk::conn::mq::detail
