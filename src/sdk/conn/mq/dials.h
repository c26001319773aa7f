#pragma once
// Dials of every broker connection (each looks its broker's name up, which may take as long as
// the resolver likes): a fixed set of threads of their own ("dial-N"), so that a slow resolver
// holds up neither a network thread nor the caller of a connection attempt. Each engine has its
// lane with its share of them, so that WebSocket connects, which wait for their answer, never
// hold up the others' dials.

#include "utils/task_lane.h"

namespace sdk::conn::mq::detail {

// The libmosquitto engine's dials: one lookup and connect each, never waiting on the broker.
utils::TaskLane& SocketDials();
// The WebSocket engine's connects and disconnects, each waiting for the library's answer.
utils::TaskLane& WebSocketDials();

}  // namespace sdk::conn::mq::detail
