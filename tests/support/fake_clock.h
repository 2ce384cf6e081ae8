#pragma once
// A clock that moves only when a test says so. `sleep_until` does not block:
// it moves the clock to the deadline, so code that waits runs at once and the
// test can see how long it would have waited. Safe to share between threads.
#include <mutex>

#include "nimbrelctl-core/io/clock.h"

namespace nimbrel::testing {

class FakeClock final : public core::io::Clock {
 public:
  // Starts at an arbitrary monotonic instant and at the given Unix time.
  explicit FakeClock(std::int64_t unix_start = 1'700'000'000) : unix_start_(unix_start) {}

  Instant now() const override {
    std::lock_guard lock(mu_);
    return Instant{} + std::chrono::hours(1) + elapsed_;
  }
  std::int64_t unix_seconds() const override {
    std::lock_guard lock(mu_);
    return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  }
  void sleep_until(Instant deadline) const override {
    std::lock_guard lock(mu_);
    const Instant current = Instant{} + std::chrono::hours(1) + elapsed_;
    if (deadline > current) {
      slept_ += deadline - current;
      elapsed_ += deadline - current;
    }
  }

  void advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  // How long sleep_until has moved the clock so far.
  Duration slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  std::int64_t unix_start_;
  mutable Duration elapsed_{};
  mutable Duration slept_{};
};

}  // namespace nimbrel::testing
