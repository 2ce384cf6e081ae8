/*
 * Deadlines are read from and slept on one steady clock; only unix_seconds() follows changes to
 * the wall clock.
 */
#include "nimbrelctl-core/io/clock.h"

#include <thread>

namespace nimbrel::core::io {

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::unix_seconds() const {
  // The cast truncates toward zero: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_until(Instant deadline) const { std::this_thread::sleep_until(deadline); }

}  // namespace nimbrel::core::io
