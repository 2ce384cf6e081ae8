#include "nimbrelctl-agent/daemon/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using nimbrel::agent::daemon::Admission;
using nimbrel::agent::daemon::AdmissionLimits;

// A caller's address and whether it is let in, in the order they come.
struct Arrival {
  std::string from;
  bool admitted;
};

TEST(Admission, BoundsUnprovenConnectionsInAllAndPerSource) {
  struct Case {
    std::string what;
    AdmissionLimits limits;
    std::vector<Arrival> arrivals;
  };
  const std::vector<Case> cases = {
      {"one source fills its own share, others still come in",
       {.total = 10, .per_source = 2},
       {{"10.0.0.9", true}, {"10.0.0.9", true}, {"10.0.0.9", false}, {"10.0.0.1", true}, {"10.0.0.9", false}}},
      {"the whole bound holds over many sources",
       {.total = 3, .per_source = 2},
       {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", true}, {"10.0.0.4", false}, {"10.0.0.1", false}}},
      {"an IPv4 caller on the dual-stack socket is the same source as itself",
       {.total = 10, .per_source = 1},
       {{"10.0.0.9", true}, {"::ffff:10.0.0.9", false}, {"fd00::9", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = Admission::make(c.limits);
    std::vector<Admission::Ticket> held;
    for (const auto& arrival : c.arrivals) {
      auto ticket = admission->admit(make_address(arrival.from));
      EXPECT_EQ(ticket.has_value(), arrival.admitted) << arrival.from;
      if (ticket) held.push_back(std::move(*ticket));
    }
    EXPECT_EQ(admission->held(), held.size());
    held.clear();
    EXPECT_EQ(admission->held(), 0u);
  }
}

TEST(Admission, AConnectionThatEndsOrProvesItselfGivesItsPlaceBack) {
  auto admission = Admission::make({.total = 2, .per_source = 2});
  const auto from = make_address("10.0.0.9");
  auto first = admission->admit(from);
  std::optional<Admission::Ticket> second = admission->admit(make_address("::ffff:10.0.0.9"));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(admission->admit(from));

  first->release();  // proved itself: no longer counts, even while it lives on
  first->release();
  EXPECT_EQ(admission->held_from(from), 1u);
  auto third = admission->admit(from);
  ASSERT_TRUE(third);

  second.reset();  // ended
  Admission::Ticket moved = std::move(*third);
  third.reset();  // a moved-from ticket gives nothing back
  EXPECT_EQ(admission->held(), 1u);
  EXPECT_TRUE(admission->admit(from));
}

}  // namespace
