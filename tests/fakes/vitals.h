#pragma once
// A vitals source that counts its samples, notes the threads that took
// them, and answers the vitals it was given (or throws, standing for a
// device tool that crashed).
#include <atomic>
#include <stdexcept>
#include <utility>

#include "nimbrelctl-agent/fleet/vitals.h"
#include "tests/fakes/threads.h"

namespace nimbrel::testing {

class CountingVitals final : public agent::fleet::VitalsSource {
 public:
  explicit CountingVitals(protocol::NodeVitals answer = {}) : answer_(std::move(answer)) {}

  protocol::NodeVitals vitals() const override {
    threads.note();
    if (throws) throw std::runtime_error("device tool crashed");
    ++calls;
    return answer_;
  }

  mutable std::atomic<int> calls{0};
  std::atomic<bool> throws{false};
  mutable Threads threads;

 private:
  protocol::NodeVitals answer_;
};

// Vitals that say only how long the agent has run.
inline protocol::NodeVitals uptime_vitals(std::uint64_t seconds) {
  protocol::NodeVitals v;
  v.agent_uptime_s = seconds;
  return v;
}

}  // namespace nimbrel::testing
