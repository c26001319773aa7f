/*
 * Implements contexts as linked nodes, each pointing to its parent and to the nearest cancellation
 * scope. Values are found by walking up the chain, while cancellation travels down from a scope to
 * the scopes registered under it. Deadlines have no timer: they are compared with the clock when
 * someone asks, so a passed deadline is reported by Done and Err without marking the scope
 * cancelled or running hooks.
 */
#include "logger/context.h"

#include <algorithm>
#include <map>
#include <thread>

#include "logger/no_wait.h"

namespace logger {

const errors::Error& ErrCanceled() {
  static const errors::Error e = errors::New("context canceled");
  return e;
}

const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error e = errors::New("context deadline exceeded");
  return e;
}

// Shared cancellation state of one scope. Children register here so that cancelling a
// parent cancels them; they are held weakly, so finished children cost nothing.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  CancelState(std::shared_ptr<CancelState> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. If the parent was cancelled first, this scope takes over its reason at once.
  void Attach() {
    if (!parent_) return;
    if (!parent_->Register(shared_from_this())) Cancel(parent_->Reason());
  }

  bool Register(const std::shared_ptr<CancelState>& child) {
    std::lock_guard lock(mu_);
    // Checked under the same lock that Cancel holds while it sets the flag and takes the list, so
    // a child is either in that list or refused here; none is missed.
    if (cancelled_.load(std::memory_order_relaxed)) return false;
    if (children_.size() >= prune_at_) {
      std::erase_if(children_, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
      // Doubling the threshold keeps the sweeps rare: if 10 of 16 children are still alive, the
      // next sweep waits for 20.
      prune_at_ = std::max<size_t>(16, children_.size() * 2);
    }
    children_.push_back(child);
    return true;
  }

  void Cancel(const errors::Error& reason) {
    std::vector<std::weak_ptr<CancelState>> children;
    {
      std::lock_guard lock(mu_);
      // The first cancellation wins; later calls neither change the reason nor run anything.
      if (cancelled_.load(std::memory_order_relaxed)) return;
      reason_ = reason;
      cancelled_.store(true, std::memory_order_release);
      // Taking the list out lets the children be cancelled after mu_ is released, so no parent
      // lock is held while a child takes its own.
      children.swap(children_);
    }
    cv_.notify_all();
    {
      // The flag is already set here, so AddHook either got its hook in before this loop or sees
      // the cancellation. A hook must not add or remove hooks on this same scope, as that would
      // lock hooksMu_ twice on one thread.
      std::lock_guard lock(hooksMu_);
      for (auto& [id, wake] : hooks_) wake();
      hooks_.clear();
    }
    for (auto& w : children) {
      if (auto c = w.lock()) c->Cancel(reason);
    }
  }

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  errors::Error Reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // 0 when already cancelled: the caller runs `wake` itself.
  std::uint64_t AddHook(std::function<void()>& wake) {
    std::lock_guard lock(hooksMu_);
    if (Cancelled()) return 0;
    // Ids start at 1, leaving 0 free to mean refused. wake is moved only here, so a refused caller
    // can still run it.
    hooks_.emplace(++lastHook_, std::move(wake));
    return lastHook_;
  }
  // Waits for the hook while it runs, so that it never runs after this returns.
  void RemoveHook(std::uint64_t id) {
    std::lock_guard lock(hooksMu_);
    // Harmless when Cancel has already cleared the map, as erasing an unknown id does nothing.
    hooks_.erase(id);
  }

  // True when cancelled before `until`.
  bool WaitUntil(Clock::time_point until) const {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a cancellation that came before the wait. Cancel
    // sets the flag under mu_, so its notification cannot slip in between check and sleep.
    return cv_.wait_until(lock, until, [&] { return cancelled_.load(std::memory_order_relaxed); });
  }

 private:
  // Strong upwards, while children_ is weak downwards, so scopes do not keep each other alive in a
  // cycle.
  std::shared_ptr<CancelState> parent_;
  std::optional<Clock::time_point> deadline_;  // effective: min with the parent's
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
  errors::Error reason_;                              // guarded by mu_
  std::vector<std::weak_ptr<CancelState>> children_;  // guarded by mu_
  size_t prune_at_ = 16;                              // guarded by mu_
  // Hooks run under hooksMu_, which RemoveHook takes: a removed hook is never running.
  std::mutex hooksMu_;
  std::map<std::uint64_t, std::function<void()>> hooks_;  // guarded by hooksMu_
  std::uint64_t lastHook_ = 0;                            // guarded by hooksMu_
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Either a value...
  bool has_value = false;
  ContextKey key{};
  ContextValue value;
  // ...or a cancellation scope. `scope` is the nearest scope at or above this node.
  std::shared_ptr<CancelState> scope;
};

const CancelState* Context::state() const {
  return node_ ? node_->scope.get() : nullptr;
}

Context Context::WithValue(ContextKey key, ContextValue value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->has_value = true;
  n->key = key;
  n->value = std::move(value);
  n->scope = node_ ? node_->scope : nullptr;
  return Context(std::move(n));
}

const ContextValue* Context::Value(ContextKey key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

void Context::Values(const ContextValue* out[kContextKeyCount]) const {
  for (int i = 0; i < kContextKeyCount; ++i) out[i] = nullptr;
  int found = 0;
  for (const Node* n = node_.get(); n != nullptr && found < kContextKeyCount; n = n->parent.get()) {
    if (!n->has_value) continue;
    auto k = static_cast<int>(n->key);
    // The walk goes from newest to oldest, so the first value met for a key is the current one.
    // The pointers lead into the nodes and last only as long as the chain does.
    if (out[k] == nullptr) {
      out[k] = &n->value;
      ++found;
    }
  }
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto parent = node_ ? node_->scope : nullptr;
  std::optional<Clock::time_point> effective = deadline;
  // One comparison is enough because the parent's deadline is already the earliest of its own
  // ancestors'.
  if (parent && parent->deadline() && *parent->deadline() < deadline) {
    effective = parent->deadline();
  }
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->scope = std::make_shared<CancelState>(parent, effective);
  n->scope->Attach();
  return Context(std::move(n));
}

Context Context::WithCancel() const {
  auto parent = node_ ? node_->scope : nullptr;
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->scope = std::make_shared<CancelState>(parent, parent ? parent->deadline() : std::nullopt);
  n->scope->Attach();
  return Context(std::move(n));
}

void Context::Cancel() const {
  if (node_ && node_->scope) node_->scope->Cancel(ErrCanceled());
}

bool Context::Done() const {
  const CancelState* s = state();
  if (s == nullptr) return false;
  if (s->Cancelled()) return true;
  return s->deadline() && Clock::now() >= *s->deadline();
}

errors::Error Context::Err() const {
  const CancelState* s = state();
  if (s == nullptr) return errors::Error();
  // An explicit cancellation takes precedence over a deadline that has passed as well. The reason
  // no longer changes once the flag is seen.
  if (s->Cancelled()) return s->Reason();
  if (s->deadline() && Clock::now() >= *s->deadline()) return ErrDeadlineExceeded();
  return errors::Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const CancelState* s = state();
  return s != nullptr ? s->deadline() : std::nullopt;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    // Removes the hook held so far, which may block until its wake has finished.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Hook::Reset() {
  if (state_ && id_ != 0) state_->RemoveHook(id_);
  state_.reset();
  id_ = 0;
}

Context::Hook Context::OnCancel(std::function<void()> wake) const {
  Hook hook;
  if (!node_ || !node_->scope) return hook;  // never cancelled
  const std::uint64_t id = node_->scope->AddHook(wake);
  if (id == 0) {
    wake();
    return hook;
  }
  hook.state_ = node_->scope;
  hook.id_ = id;
  return hook;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (until > Clock::now()) CheckMayWait("a context's end or a pause");
  const CancelState* s = state();
  if (s == nullptr) {
    std::this_thread::sleep_until(until);
    return false;
  }
  Clock::time_point limit = until;
  // With until 5 s away and the deadline 2 s away, the wait ends after 2 s. The scope then reports
  // no cancellation, and the clock check at the end turns that into true.
  if (s->deadline() && *s->deadline() < limit) limit = *s->deadline();
  if (s->WaitUntil(limit)) return true;
  return s->deadline() && Clock::now() >= *s->deadline();
}

}  // namespace logger
