#pragma once
// The call context: an immutable chain of tagged values that also carries cancellation and an
// optional deadline. Passed first to everything that can wait or log. Deriving a context is
// cheap (one small node); copies share the chain. Thread-safe: contexts are immutable, and
// cancellation state is shared and synchronised.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace logger {

// The logger's context keys, in the order of the record fields they become.
enum class ContextKey : std::uint8_t {
  kTraceID,
  kUserID,
  kTag,
  kStack,
  kService,
  kModule,
  kProject,
  kTable,
  kGroup,
  kSuggest,
  kFocus,
  kTableData,
  kFlow,
  kDetail,
  // Not record fields: addresses the RabbitMQ bus reads from the call context.
  kExchange,
  kQueue,
};
inline constexpr int kContextKeyCount = 16;

using ContextValue = std::variant<std::string, std::int64_t, errors::Error>;

using Clock = std::chrono::steady_clock;

class CancelState;

class Context {
 public:
  // The empty context: no values, no deadline, never done.
  Context() = default;
  static Context Background() { return Context(); }

  Context WithValue(ContextKey key, ContextValue value) const;
  // The most recently set value under `key`, or nullptr.
  const ContextValue* Value(ContextKey key) const;
  // Fills `out[k]` with the most recent value of every key (nullptr when unset) in one walk.
  void Values(const ContextValue* out[kContextKeyCount]) const;

  // A child that is done when `Cancel` is called on it, or when this context is done.
  Context WithCancel() const;
  // A child that is also done at `deadline` (the earlier of it and this context's deadline).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // Cancels this context and everything derived from it; no effect on a context without
  // its own cancellation scope (Background or plain value nodes share their parent's).
  void Cancel() const;

  bool Done() const;
  // "context canceled", "context deadline exceeded", or no error while not done.
  errors::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `until` passes; true when done.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Time left before the deadline (nullopt without deadline); never negative.
  std::optional<Clock::duration> Remaining() const;

  // A wake-up hook: `wake` runs once when the context is cancelled, on the cancelling thread
  // (at once, on this one, when it already is). A deadline does not run it: a waiter bounds its
  // own wait by Deadline(). Removed when the hook goes; after that `wake` is not running and
  // never will, so the hook must not go while holding a lock that `wake` takes.
  class [[nodiscard]] Hook {
   public:
    Hook() = default;
    ~Hook() { Reset(); }
    Hook(Hook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
  };
  Hook OnCancel(std::function<void()> wake) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const CancelState* state() const;

  std::shared_ptr<const Node> node_;
};

// Errors a done context reports.
const errors::Error& ErrCanceled();
const errors::Error& ErrDeadlineExceeded();

}  // namespace logger
