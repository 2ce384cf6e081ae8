#pragma once
// How many TLS handshakes the peer port begins for callers that are not
// paired machines. A server handshake costs this machine a key exchange and
// a signature, while the caller pays for neither: replaying one recorded
// greeting on connection after connection, a host with a few hundred
// addresses keeps every core of a small machine busy. The admission
// (admission.h) bounds the connections held at once, not the handshakes
// begun, so a new connection is let through only within a budget per
// second, from its source (an IPv4 address or an IPv6 /64, as the admission
// counts them) and in all. Above it the listener closes it at its accept,
// before any TLS work, which costs next to nothing. Paired machines'
// addresses are not counted here at all.
//
// Each budget is a bucket that fills at its rate up to one second's worth.
// A connection takes one of its source's tokens whenever there is one,
// whether or not it is then let through, so a source that calls faster than
// its rate gets its rate and no more, and one of all. A source that has
// been quiet for a while (no connection at all for `quiet`), as a machine
// that joins or pairs is, may also take one of all that is not there yet,
// down to a debt of one second's worth: a flood that keeps the common
// bucket empty then still lets the rare caller through ahead of itself.
// `quiet` is long enough that an attacker's addresses, each waiting that
// long between two calls, cannot keep that debt at its floor: 254 addresses
// (an IPv4 /24) at one call every ten seconds make 25 a second, under the
// 32 of all.
//
// Only counting: no sockets, no clock (the caller gives `now`), no lock.
#include <chrono>
#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

namespace nimbrel::agent::daemon {

// Every rate is at least 1.
struct GreetingLimits {
  std::size_t per_source = 4;  // a second, from one source
  std::size_t total = 32;      // a second, from every source that is not a paired machine
  std::chrono::milliseconds quiet{10'000};
};

class GreetingBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // At most this many sources are remembered. One that finds no room (more
  // than this many have called within `quiet`) is limited by the budget of
  // all alone, and never counts as quiet.
  static constexpr std::size_t kSources = 4096;

  explicit GreetingBudget(GreetingLimits limits) : limits_(limits) {}

  // Whether a new connection from `source` (already reduced to its source)
  // may begin a handshake at `now`; every call counts, refused or not.
  bool admit(const boost::asio::ip::address& source, Clock::time_point now);

 private:
  // A budget as the time at which it will be full again, ahead of now by
  // what has been taken and not yet refilled.
  struct Source {
    Clock::time_point full;
    Clock::time_point last;  // its last connection
  };
  void forget_quiet(Clock::time_point now);

  const GreetingLimits limits_;
  std::map<boost::asio::ip::address, Source> sources_;
  Clock::time_point all_full_{};
  Clock::time_point swept_{};
};

}  // namespace nimbrel::agent::daemon
