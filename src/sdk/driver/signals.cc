#include "sdk/driver/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace sdk::driver {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool running = false;  // start-up is over
  int pending = 0;       // the first signal taken
  std::function<void()> startup_stop;
};

Watch& State() {
  static Watch* w = new Watch();  // used by the watcher until the process ends
  return *w;
}

void WatchSignals() {
  pthread_setname_np(pthread_self(), "signals");
  Watch& w = State();
  const sigset_t set = TerminationSet();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(w.mu);
    if (w.pending != 0) continue;
    w.pending = sig;
    if (w.running) {
      w.cv.notify_all();
      continue;
    }
    // Still starting: whatever start-up waits for (a broker that never answers, a slow
    // file) is abandoned; what exists so far is released.
    auto stop = std::move(w.startup_stop);
    lock.unlock();
    if (stop) stop();
    logger::Debugf("关闭服务: 信号=%v", SignalDescription(sig));
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher() {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  if (w.started) return;
  w.started = true;
  // Ends with the process (which always leaves through _Exit), so it is never joined.
  static std::thread* watcher = new std::thread(WatchSignals);
  (void)watcher;
}

void SetStartupStop(std::function<void()> stop) {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  w.startup_stop = std::move(stop);
}

void EnterRunPhase() {
  Watch& w = State();
  std::lock_guard lock(w.mu);
  w.running = true;
  w.startup_stop = nullptr;
}

int WaitForTerminationSignal() {
  Watch& w = State();
  std::unique_lock lock(w.mu);
  if (!w.started) {
    lock.unlock();
    const sigset_t set = TerminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  w.running = true;
  w.cv.wait(lock, [&] { return w.pending != 0; });
  return w.pending;
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

}  // namespace sdk::driver
