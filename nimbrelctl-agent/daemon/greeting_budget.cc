#include "nimbrelctl-agent/daemon/greeting_budget.h"

#include <algorithm>

namespace nimbrel::agent::daemon {

namespace {

using Clock = GreetingBudget::Clock;
constexpr Clock::duration kSecond = std::chrono::seconds(1);

// Takes a token, when there is one, from a bucket of `rate` a second that
// holds one second's worth and is full at `full`; `debt` lets it give that
// much more.
bool take(Clock::time_point& full, std::size_t rate, Clock::time_point now, Clock::duration debt) {
  const Clock::duration step = kSecond / static_cast<Clock::rep>(std::max<std::size_t>(rate, 1));
  const Clock::time_point from = std::max(full, now);
  if (from - now > kSecond - step + debt) return false;
  full = from + step;
  return true;
}

}  // namespace

bool GreetingBudget::admit(const boost::asio::ip::address& source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= kSources) forget_quiet(now);
    if (sources_.size() < kSources) it = sources_.emplace(source, Source{now, now - limits_.quiet}).first;
  }
  bool quiet = false;
  if (it != sources_.end()) {
    Source& from = it->second;
    quiet = now - from.last >= limits_.quiet;
    from.last = now;
    if (!take(from.full, limits_.per_source, now, Clock::duration::zero())) return false;
  }
  return take(all_full_, limits_.total, now, quiet ? kSecond : Clock::duration::zero());
}

void GreetingBudget::forget_quiet(Clock::time_point now) {
  // A source quiet for `quiet` is one seen for the first time again, so it
  // need not be remembered. Looked for at most once a second: a flood from
  // more sources than fit would otherwise pay for it on every connection.
  if (now - swept_ < kSecond) return;
  swept_ = now;
  std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.last >= limits_.quiet; });
}

}  // namespace nimbrel::agent::daemon
