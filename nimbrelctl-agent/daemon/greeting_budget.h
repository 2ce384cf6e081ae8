#pragma once
// How many TLS handshakes the peer port begins for callers that are not
// paired machines. A server handshake costs this machine a key exchange and
// a signature, while the caller pays for neither: replaying one recorded
// greeting on connection after connection, a host with a few hundred
// addresses keeps every core of a small machine busy. The admission
// (admission.h) bounds the connections held at once, not the handshakes
// begun, so a new connection is let through only within a budget per
// second, from its source (greeting_source below) and in all. Above it the
// listener closes it at its accept, before any TLS work, which costs next
// to nothing. Paired machines' addresses are not counted here at all.
//
// Each budget is a bucket that fills at its rate up to one second's worth.
// A connection takes one of its source's tokens whenever there is one,
// whether or not it is then let through, so a source that calls faster than
// its rate gets its rate and no more.
//
// The budget of all is three buckets. Half of it is open to every caller.
// A quarter is kept for a source calling for the first time in a while (no
// connection at all for `quiet`), as a machine that joins or pairs does;
// and a quarter for a source that was turned away and calls again within
// `again`, as a joiner or `peer add` does until it gets through. A caller
// takes from the open half first, then from its own quarter; from the other
// quarter only while that one is more than half full, so that what its own
// callers do not use is not lost, and they still find it there.
//
// A flood that rotates through many addresses has each of them call
// seldom: they are first-time callers, keep that quarter empty, and none of
// them is trying again. Addresses that call often enough to be turned away
// and try again are not first-time callers. So a machine joining lands in
// the quarter a flood leaves, at its first call or at its second; a flood
// of both kinds at once still leaves it its share call for call. Nothing
// here is weighed by how many sources there are, so neither depends on how
// many addresses a flood uses.
//
// At most kSources sources are remembered, the ones that called last; one
// forgotten is one calling for the first time. A source that keeps calling
// is never forgotten for one that calls once, unless more than kSources
// others call in between.
//
// Only counting: no sockets, no clock (the caller gives `now`), no lock.
#include <chrono>
#include <cstddef>
#include <list>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace nimbrel::agent::daemon {

// Every rate is at least 1. The kept quarters are a quarter of `total`
// each, rounded down: below 4 in all there are none.
struct GreetingLimits {
  std::size_t per_source = 4;  // a second, from one source
  std::size_t total = 32;      // a second, from every source that is not a paired machine
  std::chrono::milliseconds quiet{10'000};
  // A joiner turned away tries again at once, a few times a second, until
  // its own deadline; flood addresses that each call every few seconds or
  // less often are not trying again.
  std::chrono::milliseconds again{2'000};
};

// What a connection from `from`, which came in on this machine's `local`
// address, counts against: an IPv4 address itself; an IPv6 address itself
// when it is on this machine's own link (the /64 of `local`), where every
// host of the LAN shares the /64 and one noisy host must not shut out the
// others; any other IPv6 address as its /64, which one host can fill with
// as many addresses as it likes. Both are given plain: IPv4-mapped ones as
// IPv4, without a scope.
boost::asio::ip::address greeting_source(const boost::asio::ip::address& from,
                                         const boost::asio::ip::address& local);

class GreetingBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kSources = 4096;

  explicit GreetingBudget(GreetingLimits limits);

  // Whether a new connection from `source` (already reduced to its source)
  // may begin a handshake at `now`; every call counts, refused or not.
  bool admit(const boost::asio::ip::address& source, Clock::time_point now);

  // How many sources are remembered.
  std::size_t remembered() const { return sources_.size(); }

 private:
  // A bucket as the time at which it will be full again, ahead of now by
  // what has been taken and not yet refilled.
  struct Bucket {
    std::size_t rate = 0;  // a second; 0 gives nothing
    Clock::time_point full{};
    // One token, when more than `keep` are there.
    bool take(Clock::time_point now, std::size_t keep = 0);
    // One token, while the bucket is more than half full.
    bool spare(Clock::time_point now) { return take(now, (rate + 1) / 2); }
  };
  struct Source {
    boost::asio::ip::address address;
    Bucket own;
    Clock::time_point last;  // its last call
    bool turned_away = false;  // at its last call
  };
  using Order = std::list<Source>;  // most recent call first

  void forget_quiet(Clock::time_point now);

  const GreetingLimits limits_;
  Bucket open_, first_, again_;
  Order order_;
  std::unordered_map<boost::asio::ip::address, Order::iterator> sources_;
};

}  // namespace nimbrel::agent::daemon
