#pragma once
// Time as the long-lived parts of the agent see it. Everything that waits or
// measures an age (the start check, join windows, pruning, supervision,
// pending pairings) reads a Clock handed to it, so tests can move time by
// hand instead of sleeping.
#include <chrono>
#include <cstdint>

namespace nimbrel::core::io {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic: never goes back, unaffected by changes of the wall clock.
  // Use it for every deadline and age.
  virtual Instant now() const = 0;

  // Seconds since the Unix epoch, for what is stored or shown as a date
  // (a pin's pairing time, "paired 3 h ago").
  virtual std::int64_t unix_seconds() const = 0;

  // Blocks the calling thread until `deadline` has passed. Never call it on
  // an I/O thread of the event loop.
  virtual void sleep_until(Instant deadline) const = 0;

  void sleep_for(Duration d) const { sleep_until(now() + d); }
};

// The operating system's clocks. Stateless: share one by reference.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::int64_t unix_seconds() const override;
  void sleep_until(Instant deadline) const override;
};

}  // namespace nimbrel::core::io
