#pragma once
// Keeps something registered while it lives: a collector, a readiness check. Dropping it
// unregisters, and waits for a scrape that is using it.

#include <functional>
#include <utility>

namespace sdk::metrics {

class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> drop) : drop_(std::move(drop)) {}
  ~Registration() { Reset(); }
  Registration(Registration&& other) noexcept : drop_(std::exchange(other.drop_, nullptr)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      Reset();
      drop_ = std::exchange(other.drop_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  void Reset() {
    if (drop_) std::exchange(drop_, nullptr)();
  }

 private:
  std::function<void()> drop_;
};

}  // namespace sdk::metrics
