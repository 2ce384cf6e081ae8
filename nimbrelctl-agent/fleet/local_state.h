#pragma once
// The guarded states of LocalFleet, shared by the files that implement it.
#include <map>
#include <optional>
#include <string>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/poison.h"

namespace nimbrel::agent::fleet {

struct LocalFleet::State {
  Poisonable<Discovered> discovered;
  Poisonable<std::optional<std::string>> last_running;
  Poisonable<Reports> reports;
  Poisonable<Vouches> vouches;
};

// Whole seconds from `then` to `now`: ages are judged in whole seconds, so
// 119.9 s is still 119.
inline std::int64_t whole_seconds(Instant then, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace nimbrel::agent::fleet
