#include "nimbrelctl-agent/daemon/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using nimbrel::agent::daemon::Admission;
using nimbrel::agent::daemon::AdmissionLimits;

// Arrivals in order, and which of them (by position) were dropped to make
// room, in the order they were dropped. Each is looked at as it comes: an
// arrival marked "!" has said something, one marked "?" has not been
// looked at yet, the others are silent.
struct Case {
  std::string what;
  AdmissionLimits limits;
  std::vector<std::string> paired;
  std::vector<std::string> arrivals;
  std::vector<std::size_t> dropped;
};

TEST(Admission, DropsTheOldestInTheWayNotTheNewcomer) {
  const std::vector<Case> cases = {
      {"the whole bound full: the oldest of all goes",
       {.total = 3, .per_source = 2},
       {},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {0, 1}},
      {"a source's share full: its own oldest goes, and nobody else's",
       {.total = 10, .per_source = 2},
       {},
       {"10.0.0.9", "10.0.0.1", "10.0.0.9", "10.0.0.9", "10.0.0.9"},
       {0, 2}},
      {"an IPv4 caller on the dual-stack socket is the same source as itself",
       {.total = 10, .per_source = 1},
       {},
       {"10.0.0.9", "::ffff:10.0.0.9", "fd00::9"},
       {0}},
      {"IPv6 callers count per /64, whatever address of it they take",
       {.total = 10, .per_source = 2},
       {},
       {"fd00::1", "fd00::2", "fd00:0:0:1::1", "fd00::ffff:3", "fd00:0:0:1::2", "fe80::1%1"},
       {0}},
      {"the silent go first: the oldest that spoke goes only when none is left",
       {.total = 3, .per_source = 3},
       {},
       {"10.0.0.1", "10.0.0.2!", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6!", "10.0.0.7!", "10.0.0.8"},
       {0, 2, 3, 4, 1}},
      {"one not yet looked at goes after those found silent, before those that spoke",
       {.total = 2, .per_source = 2},
       {},
       {"10.0.0.1", "10.0.0.2?", "10.0.0.3", "10.0.0.4!", "10.0.0.5", "10.0.0.6"},
       {0, 2, 1, 4}},
      {"and so within a source",
       {.total = 10, .per_source = 2},
       {},
       {"fd00::1!", "fd00::2", "fd00::3", "fd00::4!", "fd00::5"},
       {1, 2, 0}},
      {"a paired machine's address has places the rest cannot take",
       {.total = 2, .per_source = 2, .paired = 2, .paired_each = 2},
       {"10.0.0.5"},
       {"10.0.0.5", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
       {1, 2}},
      {"paired places are bounded per address and in all; past them a paired machine takes ordinary places, "
       "where the ordinary bounds hold",
       {.total = 2, .per_source = 2, .paired = 3, .paired_each = 2},
       {"10.0.0.5", "10.0.0.6"},
       {"10.0.0.5", "10.0.0.5", "10.0.0.6", "10.0.0.5", "10.0.0.6", "10.0.0.6"},
       {3}},
      {"a paired machine's burst: its newer connections never crowd out its older ones, until its ordinary share "
       "is full too",
       {.total = 10, .per_source = 4, .paired = 16, .paired_each = 2},
       {"10.0.0.5"},
       {"10.0.0.5!", "10.0.0.5?", "10.0.0.5!", "10.0.0.5?", "10.0.0.5!", "10.0.0.5!", "10.0.0.5!"},
       {3}},
      {"nor does one crowd out another paired machine's: past the paired places it takes an ordinary one, like "
       "anyone",
       {.total = 2, .per_source = 2, .paired = 2, .paired_each = 2},
       {"10.0.0.5", "10.0.0.6"},
       {"10.0.0.5", "10.0.0.5", "10.0.0.6", "10.0.0.1", "10.0.0.2"},
       {2}},
      {"a paired IPv6 address is its own, not its /64's; past its places it counts as its /64",
       {.total = 4, .per_source = 1, .paired = 2, .paired_each = 1},
       {"fd00::5"},
       {"fd00::5", "fd00::1", "fd00::2", "fd00::5"},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = Admission::make(c.limits);
    std::vector<boost::asio::ip::address> paired;
    for (const auto& p : c.paired) paired.push_back(make_address(p));
    admission->keep_places_for(paired);
    std::vector<std::size_t> dropped;
    std::vector<Admission::Ticket> held;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const std::string& arrival = c.arrivals[i];
      const bool marked = arrival.ends_with('!') || arrival.ends_with('?');
      const std::string from = marked ? arrival.substr(0, arrival.size() - 1) : arrival;
      held.push_back(admission->admit(make_address(from), [&dropped, i] { dropped.push_back(i); }));
      if (!arrival.ends_with('?')) held.back().listened(arrival.ends_with('!'));
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(admission->held(), c.arrivals.size() - c.dropped.size());
    held.clear();
    EXPECT_EQ(admission->held(), 0u);
  }
}

TEST(Admission, AConnectionThatEndsOrProvesItselfGivesItsPlaceBack) {
  auto admission = Admission::make({.total = 2, .per_source = 2});
  const auto from = make_address("10.0.0.9");
  int drops = 0;
  auto count = [&drops] { ++drops; };
  std::optional<Admission::Ticket> first = admission->admit(from, count);
  std::optional<Admission::Ticket> second = admission->admit(make_address("::ffff:10.0.0.9"), count);
  EXPECT_EQ(admission->held_from(from), 2u);

  first->release();  // proved itself: no longer counts, even while it lives on
  first->release();
  EXPECT_EQ(admission->held_from(from), 1u);
  std::optional<Admission::Ticket> third = admission->admit(from, count);
  EXPECT_EQ(drops, 0);

  second.reset();  // ended
  Admission::Ticket moved = std::move(*third);
  third.reset();  // a moved-from ticket gives nothing back
  EXPECT_EQ(admission->held(), 1u);
  first.reset();  // released before: nothing more to give back
  EXPECT_EQ(admission->held(), 1u);
}

// What the listener reports: every connection closed before it proved
// itself, whether it ended or was dropped, counted once, with the distinct
// addresses it came from.
TEST(Admission, TalliesWhatEndedOrWasDroppedBeforeProvingItself) {
  auto admission = Admission::make({.total = 2, .per_source = 2});
  std::vector<Admission::Ticket> held;
  {
    auto proved = admission->admit(make_address("10.0.0.1"), [] {});
    proved.release();
  }
  for (const char* from : {"10.0.0.1", "10.0.0.2", "::ffff:10.0.0.2"}) held.push_back(admission->admit(make_address(from), [] {}));
  // The first was dropped for the third; its ticket going now adds nothing.
  held.erase(held.begin());
  const Admission::Caller one{make_address("10.0.0.1"), 1, false}, two{make_address("10.0.0.2"), 1, false};
  EXPECT_EQ(admission->take_tally(),
            (Admission::Tally{.closed = 1, .addresses = 1, .held = 2, .most = {one}, .strangers = true, .crowded = 1}));
  held.pop_back();
  EXPECT_EQ(admission->take_tally(),
            (Admission::Tally{.closed = 1, .addresses = 1, .held = 1, .most = {two}, .strangers = true}));
  EXPECT_EQ(admission->take_tally(), (Admission::Tally{.closed = 0, .addresses = 0, .held = 1}));

  // An IPv6 flood from ever new addresses costs the tally a bounded set.
  auto wide = Admission::make({.total = 1, .per_source = 1});
  std::optional<Admission::Ticket> last;
  for (unsigned i = 0; i < Admission::kTallyAddresses + 100; ++i)
    last = wide->admit(boost::asio::ip::make_address_v6("fd00::" + std::to_string(i)), [] {});
  const Admission::Tally tally = wide->take_tally();
  EXPECT_EQ(tally.closed, Admission::kTallyAddresses + 99);
  EXPECT_EQ(tally.addresses, Admission::kTallyAddresses);
  EXPECT_EQ(tally.most.size(), Admission::kTallyNamed);
}

// A caller that is not a paired machine begins a handshake only within the
// budget; one over it is refused before it holds anything, and counted with
// the rest. The tally names the addresses most came from, most first, and
// whether any of them is not a paired machine's.
TEST(Admission, StrangersGreetWithinTheBudgetAndTheTallyNamesWhoMost) {
  auto admission = Admission::make({.greetings = {.per_source = 2, .total = 100}});
  const auto paired = make_address("10.0.0.5"), stranger = make_address("10.0.0.9"), here = make_address("10.0.0.1");
  admission->keep_places_for({paired});
  const auto now = std::chrono::steady_clock::now();
  std::vector<bool> greeted;
  for (int i = 0; i < 4; ++i) greeted.push_back(admission->may_greet(stranger, here, now));
  for (int i = 0; i < 4; ++i) greeted.push_back(admission->may_greet(make_address("::ffff:10.0.0.5"), here, now));
  EXPECT_EQ(greeted, (std::vector<bool>{true, true, false, false, true, true, true, true}));
  EXPECT_EQ(admission->held(), 0u) << "greeting holds no place";
  {
    auto lost = admission->admit(paired, [] {});  // a paired machine's handshake that did not complete
  }
  EXPECT_EQ(admission->take_tally(), (Admission::Tally{.closed = 3,
                                                       .refused = 2,
                                                       .addresses = 2,
                                                       .held = 0,
                                                       .most = {{stranger, 2, false}, {paired, 1, true}},
                                                       .strangers = true}));
  {
    auto lost = admission->admit(paired, [] {});
  }
  EXPECT_EQ(admission->take_tally(),
            (Admission::Tally{.closed = 1, .addresses = 1, .most = {{paired, 1, true}}, .strangers = false}));

  // A machine unpaired here that still calls is named so, and is no
  // stranger.
  const auto unpaired = make_address("10.0.0.7");
  admission->know_unpaired({make_address("::ffff:10.0.0.7")});
  {
    auto refused = admission->admit(unpaired, [] {});
  }
  EXPECT_EQ(admission->take_tally(),
            (Admission::Tally{.closed = 1, .addresses = 1, .most = {{unpaired, 1, false, true}}, .strangers = false}));
}

}  // namespace
