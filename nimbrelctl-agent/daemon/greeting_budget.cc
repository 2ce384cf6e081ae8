/*
 * Decides whether a connection may begin a handshake by comparing times, with no refill timer.
 * Each admission drops quiet sources, moves or adds the caller at the front of the list, then
 * charges its own bucket before the shared ones. The map holds iterators into that list, so both
 * must change together, and `now` must not go backwards or the back stops being the oldest.
 */
#include "nimbrelctl-agent/daemon/greeting_budget.h"

#include <algorithm>

namespace nimbrel::agent::daemon {

namespace {

using boost::asio::ip::address;
using Clock = GreetingBudget::Clock;
constexpr Clock::duration kSecond = std::chrono::seconds(1);

}  // namespace

address greeting_source(const address& from, const address& local) {
  if (!from.is_v6()) return from;
  boost::asio::ip::address_v6::bytes_type bytes = from.to_v6().to_bytes();
  const auto network_end = bytes.begin() + 8;
  if (local.is_v6()) {
    const boost::asio::ip::address_v6::bytes_type here = local.to_v6().to_bytes();
    if (std::equal(bytes.begin(), network_end, here.begin())) return from;
  }
  // Clearing the last 8 of 16 bytes gives all hosts of one /64 the same map key.
  std::fill(network_end, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

bool GreetingBudget::Bucket::take(Clock::time_point now, std::size_t keep) {
  if (rate == 0) return false;
  const Clock::duration step = kSecond / static_cast<Clock::rep>(rate);
  const Clock::time_point from = std::max(full, now);
  // At rate 4 a step is 250 ms: four calls at one instant find `full` 0, 250, 500 and 750 ms ahead
  // and pass; the fifth finds 1000, over the 750 allowed, and takes nothing.
  if (from - now > kSecond - step * static_cast<Clock::rep>(1 + keep)) return false;
  full = from + step;
  return true;
}

GreetingBudget::GreetingBudget(GreetingLimits limits) : limits_(limits) {
  const std::size_t quarter = limits.total / 4;
  // The open bucket gets the rounding remainder: a total of 7 splits into 5, 1 and 1.
  open_.rate = limits.total - 2 * quarter;
  first_.rate = quarter;
  again_.rate = quarter;
}

bool GreetingBudget::admit(const address& source, Clock::time_point now) {
  forget_quiet(now);
  auto found = sources_.find(source);
  const bool first = found == sources_.end();
  if (first) {
    if (sources_.size() >= kSources) {
      // The key is read from the list node, so the map entry goes first.
      sources_.erase(order_.back().address);
      order_.pop_back();
    }
    order_.push_front(Source{source, Bucket{limits_.per_source, now}, now});
    found = sources_.emplace(source, order_.begin()).first;
  } else {
    // Splicing relinks the node, so the iterator stored in the map stays valid.
    order_.splice(order_.begin(), order_, found->second);
  }
  Source& from = *found->second;
  // Must be worked out before `last` is overwritten, or the gap would always be zero.
  const bool again = !first && from.turned_away && now - from.last <= limits_.again;
  from.last = now;

  bool let_through = from.own.take(now);
  if (let_through && !open_.take(now)) {
    Bucket& mine = first ? first_ : again_;
    Bucket& other = first ? again_ : first_;
    if (first || again)
      let_through = mine.take(now) || other.spare(now);
    else
      let_through = first_.spare(now) || again_.spare(now);
  }
  from.turned_away = !let_through;
  return let_through;
}

void GreetingBudget::forget_quiet(Clock::time_point now) {
  // A source quiet for `quiet` is one calling for the first time again, so
  // it need not be remembered. The oldest calls are at the back.
  while (!order_.empty() && now - order_.back().last >= limits_.quiet) {
    sources_.erase(order_.back().address);
    order_.pop_back();
  }
}

}  // namespace nimbrel::agent::daemon
