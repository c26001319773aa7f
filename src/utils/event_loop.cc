/*
 * Runs threads that sleep in epoll and carry out posted tasks, due timers and descriptor events
 * one at a time. Other threads hand over tasks and timers under mu_ and write to an eventfd if the
 * loop is asleep; each pass then runs tasks, timers and watchers in that order. The watcher table
 * has no lock, so its methods belong on the loop's own thread. Stopping drops whatever has not run
 * yet.
 */
#include "utils/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logger/no_wait.h"

namespace utils {
namespace {

thread_local EventLoop* current_loop = nullptr;

}  // namespace

EventLoop* EventLoop::Current() {
  return current_loop;
}

EventLoop::EventLoop(const std::string& name) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // All ones marks the wake descriptor. A watcher's value holds a generation above its descriptor
  // number, and no valid descriptor fills the low half with ones.
  ev.data.u64 = ~std::uint64_t{0};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  thread_ = std::thread([this] { Loop(); });
  // Linux refuses thread names longer than 15 characters.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

EventLoop::~EventLoop() {
  Stop();
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

// On the loop's own thread this returns without joining, as a thread cannot join itself; the loop
// ends at its next check of stopped_. Elsewhere, concurrent callers all wait for the one join.
void EventLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Wake();
  if (InLoop()) return;
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

// Callers change the shared state under mu_ first, and Loop sets sleeping_ under the same lock, so
// either Loop sees the change or the caller sees the flag. A write landing before epoll_wait still
// ends that wait.
void EventLoop::Wake() {
  // Only a sleeping loop needs the system call; one about to sleep reads the flag first.
  if (!sleeping_.load(std::memory_order_acquire)) return;
  const std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // The counter is full: the loop wakes anyway.
  }
}

// True means queued, not run: a stop can still drop the task.
bool EventLoop::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
  }
  Wake();
  return true;
}

// Runs inline on the loop's thread, where waiting would deadlock. Elsewhere the caller stays until
// the task has run or been dropped, so capturing it by reference holds.
bool EventLoop::Run(const Task& task) {
  if (InLoop()) {
    task();
    return true;
  }
  logger::CheckMayWait("another network thread's task");
  // The posted task tells when it has run; a loop that stopped first drops it, and the copy's
  // destruction tells that.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    bool over = false;
  };
  struct Over {
    std::shared_ptr<Outcome> o;
    ~Over() {
      if (!o) return;
      std::lock_guard lock(o->mu);
      o->over = true;
      o->cv.notify_all();
    }
    explicit Over(std::shared_ptr<Outcome> out) : o(std::move(out)) {}
    Over(Over&& other) noexcept : o(std::move(other.o)) {}
    Over(const Over&) = delete;
  };
  auto outcome = std::make_shared<Outcome>();
  auto over = std::make_shared<Over>(outcome);
  bool posted = Post([&task, over] {
    task();
    std::lock_guard lock(over->o->mu);
    over->o->ran = true;
    over->o->over = true;
    over->o->cv.notify_all();
  });
  // Without this the caller's own reference would keep Over alive, and a dropped task would never
  // end the wait below.
  over.reset();
  if (!posted) return false;
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->over; });
  return outcome->ran;
}

std::uint64_t EventLoop::At(Clock::time_point when, Task task) {
  std::uint64_t id = 0;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return 0;
    id = ++lastTimer_;
    // Only a new earliest timer shortens the sleep: with one due in 500 ms, another in 800 ms
    // needs no wake-up, one in 200 ms does.
    first = timers_.empty() || when < timers_.top().when;
    timers_.push(Timer{when, id});
    timerTasks_.emplace(id, std::move(task));
  }
  if (first) Wake();
  return id;
}

void EventLoop::Cancel(std::uint64_t timer) {
  if (timer == 0) return;
  std::lock_guard lock(mu_);
  // The heap entry stays until its time and is skipped then.
  timerTasks_.erase(timer);
}

bool EventLoop::Watch(int fd, std::uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  // Descriptor numbers are reused: if 7 is unwatched at generation 3 and watched again at 4, an
  // event still pending with 3 is skipped by Loop.
  const std::uint64_t gen = ++generation_;
  ev.data.u64 = (gen << 32) | static_cast<std::uint32_t>(fd);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watchers_[fd] = Entry{watcher, gen};
  watchedCount_.store(watchers_.size(), std::memory_order_relaxed);
  return true;
}

bool EventLoop::Modify(int fd, std::uint32_t events) {
  auto it = watchers_.find(fd);
  if (it == watchers_.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (it->second.generation << 32) | static_cast<std::uint32_t>(fd);
  return epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Unwatch(int fd) {
  if (watchers_.erase(fd) == 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watchedCount_.store(watchers_.size(), std::memory_order_relaxed);
}

// Drops the entry only if it is still this watcher's, since the number may have passed to another.
// The epoll set is left alone.
void EventLoop::Forget(int fd, const Watcher* watcher) {
  auto it = watchers_.find(fd);
  if (it == watchers_.end() || it->second.watcher != watcher) return;
  watchers_.erase(it);
  watchedCount_.store(watchers_.size(), std::memory_order_relaxed);
}

void EventLoop::RunDue() {
  // Read once, so a task that keeps setting timers ahead of this moment cannot hold the loop here.
  const auto now = Clock::now();
  while (true) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.top().when > now) return;
      const std::uint64_t id = timers_.top().id;
      timers_.pop();
      auto it = timerTasks_.find(id);
      if (it == timerTasks_.end()) continue;  // cancelled
      task = std::move(it->second);
      timerTasks_.erase(it);
    }
    // Called without mu_, so the task may itself post, set or cancel timers.
    task();
  }
}

void EventLoop::Loop() {
  current_loop = this;
  logger::MarkNoWaitThread();
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  while (true) {
    std::deque<Task> tasks;
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    RunDue();
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      if (!tasks_.empty()) continue;
      // Sleeping from here: a task or timer added after this is followed by a wake-up.
      sleeping_.store(true, std::memory_order_release);
      if (!timers_.empty()) {
        // With 0.3 ms left the wait is 1 ms, an overdue timer gives 0, and waits over an hour are
        // cut to one and worked out again.
        const auto left = timers_.top().when - Clock::now();
        // Rounded up, so that the timer is due when the loop wakes.
        timeout = static_cast<int>(
            std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0,
                                     std::int64_t{3600} * 1000));
      }
    }
    const int n = epoll_wait(epoll_, events, kMaxEvents, timeout);
    sleeping_.store(false, std::memory_order_release);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      if (data == ~std::uint64_t{0}) {
        std::uint64_t count = 0;
        if (read(wake_, &count, sizeof count) < 0) {
          // Raced with another read: nothing to drain.
        }
        continue;
      }
      const int fd = static_cast<int>(data & 0xffffffffU);
      auto it = watchers_.find(fd);
      // Looked up per event, because an earlier watcher in this batch may have removed this one.
      if (it == watchers_.end() || it->second.generation != (data >> 32)) continue;
      it->second.watcher->OnEvents(events[i].events);
    }
  }
  std::lock_guard lock(mu_);
  // Destroying unrun tasks is also what releases callers waiting in Run.
  tasks_.clear();
  timerTasks_.clear();
  finished_ = true;
}

EventLoops& EventLoops::Shared() {
  static EventLoops loops(std::max<size_t>(2, std::thread::hardware_concurrency()), "net");
  return loops;
}

EventLoops::EventLoops(size_t count, const std::string& name) {
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(name + "-" + std::to_string(i)));
  }
}

// Round robin; needs at least one loop, or the modulo divides by zero.
EventLoop& EventLoops::Pick() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::Stop() {
  for (auto& l : loops_) l->Stop();
}

}  // namespace utils
