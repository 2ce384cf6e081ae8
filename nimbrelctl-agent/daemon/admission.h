#pragma once
// How many connections the peer port holds before they prove who they are.
// Anyone who can reach the port can open connections that never say a
// word; left unbounded, they take the descriptors and memory that the
// browser channel and the paired machines need. So at most `total`
// unproven connections are held, and at most `per_source` from one source:
// an IPv4 address, or an IPv6 /64, since one host can take as many
// addresses of its /64 as it likes.
//
// When a newcomer finds its source's share or the whole bound taken, a
// connection in its way is dropped, not the newcomer: the oldest found
// silent, else the oldest not yet looked at, else the oldest of all. A
// real peer speaks the moment it has connected and finishes its handshake
// soon after, so it is never the one dropped while a flood holds silent
// connections, and never the oldest for long otherwise. A connection is
// judged silent only once its task has looked for its first bytes, since
// under a flood that task may first run well after newer connections came
// in. Turning newcomers away instead hands each freed place to whoever
// reconnects first, which is always the flood. Within a source the same
// holds: an IPv6 /64 is often a whole LAN, where a real peer shares its
// source with the flood.
//
// The last known addresses of the paired machines have `paired` places of
// their own, at most `paired_each` per address, which no other connection
// can take or crowd out: a paired machine on a slow link then gets through
// a flood that cycles the open places faster than its handshake completes.
// Nor does a paired machine's connection crowd out another's: a website
// that asks one machine several things at once opens as many links to it
// at the same instant. Once its places (or all the paired places) are
// taken, a paired machine's newcomer takes an ordinary place instead, under
// the ordinary bounds, where its older connections stay where they are.
//
// Before any of that, a newcomer from an address that is not a paired
// machine's must fit the budget of new handshakes (greeting_budget.h).
//
// A connection stops counting once it has proved itself (its ticket is
// released) or when it ends (its ticket goes away). One that ends, or is
// dropped, before that is tallied, for the listener's report of what it
// turned away, as is one refused by the budget. The report tells paired
// machines, and machines unpaired here that still call, from strangers.
//
// Only counting and choosing: no sockets, and the clock only as the
// caller's `now`. Tickets may be released on any thread, so the state is
// behind a lock; a connection's drop is called outside it, on the thread
// that admits the newcomer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/daemon/greeting_budget.h"

namespace nimbrel::agent::daemon {

// Every bound is at least 1.
struct AdmissionLimits {
  std::size_t total = 128;
  std::size_t per_source = 16;
  std::size_t paired = 16;
  std::size_t paired_each = 4;
  GreetingLimits greetings = {};
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // Ends an admitted connection that has to make room.
  using Drop = std::function<void()>;

  // One admitted connection's place; gives it back when released or gone.
  class Ticket {
   public:
    Ticket(std::shared_ptr<Admission> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { give_back(false); }

    // Its first bytes were looked for, and whether they were there: one
    // found silent goes first, one that spoke last.
    void listened(bool spoke);
    // The connection proved itself: it no longer counts, and is not tallied.
    void release() { give_back(true); }

   private:
    void give_back(bool proved);

    std::shared_ptr<Admission> owner_;
    std::uint64_t id_;
  };

  // Where some of what the listener turned away came from.
  struct Caller {
    boost::asio::ip::address from;
    std::size_t closed = 0;
    bool paired = false;  // a paired machine's address when the tally was taken
    // Else, where a machine unpaired here was last known to be.
    bool unpaired = false;
    bool operator==(const Caller&) const = default;
  };
  // What the listener turned away since it last asked.
  struct Tally {
    std::size_t closed = 0;     // connections closed before they proved themselves, refused ones too
    std::size_t refused = 0;    // of those, closed at their accept, over the budget of new handshakes
    std::size_t addresses = 0;  // the distinct addresses they came from, up to kTallyAddresses
    std::size_t held = 0;       // unproven connections held when asked
    // The addresses most were closed from, most first, at most kTallyNamed.
    std::vector<Caller> most = {};
    // Whether any came from an address that is neither a paired machine's
    // nor one unpaired here.
    bool strangers = false;
    std::size_t crowded = 0;  // of those closed, how many were dropped to make room
    bool operator==(const Tally&) const = default;
  };
  // Addresses are remembered for the tally up to this many: an IPv6 flood
  // has more than memory. One that found no room counts as a stranger.
  static constexpr std::size_t kTallyAddresses = 1024;
  static constexpr std::size_t kTallyNamed = 5;

  static std::shared_ptr<Admission> make(AdmissionLimits limits = {}) {
    return std::shared_ptr<Admission>(new Admission(limits));
  }

  // A place for a connection from `source`, made when the bound is reached
  // by dropping one of its source's connections when its share is full,
  // else one of all; a paired machine's address takes its places among the
  // paired ones. An IPv4 caller on a dual-stack socket counts as its IPv4
  // address.
  Ticket admit(const boost::asio::ip::address& source, Drop drop);

  // Whether a newcomer from `source`, come in on this machine's address
  // `local`, may begin its handshake at `now`: a paired machine's address
  // always may, any other within the budget of new handshakes, counted as
  // greeting_source says. A refusal is tallied: the caller closes the
  // connection.
  bool may_greet(const boost::asio::ip::address& source, const boost::asio::ip::address& local,
                 GreetingBudget::Clock::time_point now);

  // Where the paired machines were last seen, replacing what was given
  // before; connections already held keep the places they have.
  void keep_places_for(const std::vector<boost::asio::ip::address>& paired);
  // Where machines unpaired here were last known to be, replacing what was
  // given before: only for the tally, since such a machine may still pin
  // this one and call it. They take no places.
  void know_unpaired(const std::vector<boost::asio::ip::address>& unpaired);

  std::size_t held() const;
  // Held from `source`'s source: its address in the paired places when it
  // is a paired one, otherwise its IPv4 address or IPv6 /64.
  std::size_t held_from(const boost::asio::ip::address& source) const;
  // The tally since the last call, which starts a new one.
  Tally take_tally();

 private:
  // In the order they are dropped.
  enum class Said { Nothing, NotYetLooked, Something };
  struct Entry {
    boost::asio::ip::address from;    // the caller's address, IPv4-mapped ones as IPv4
    boost::asio::ip::address source;  // what it counts against
    bool paired;
    Drop drop;
    Said said = Said::NotYetLooked;
  };

  explicit Admission(AdmissionLimits limits) : limits_(limits), greetings_(limits.greetings) {}
  void give_back(std::uint64_t id, bool proved);
  void listened(std::uint64_t id, bool spoke);
  boost::asio::ip::address source_of(const boost::asio::ip::address& from, bool paired) const;
  void tally(const boost::asio::ip::address& from);

  const AdmissionLimits limits_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> held_;  // by id: oldest first
  std::set<boost::asio::ip::address> paired_;
  std::set<boost::asio::ip::address> unpaired_;
  GreetingBudget greetings_;
  std::size_t closed_ = 0;
  std::size_t refused_ = 0;
  std::size_t crowded_ = 0;
  bool unnamed_ = false;  // closed from an address the tally had no room for
  std::map<boost::asio::ip::address, std::size_t> closed_from_;
};

}  // namespace nimbrel::agent::daemon
