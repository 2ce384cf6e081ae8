#include "nimbrelctl-protocol/fleet/node.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nimbrel::protocol {
namespace {

TEST(Metric, FromASampleKeepsFiniteReadingsOnly) {
  EXPECT_EQ(Metric::from(std::nullopt), Metric::unsupported());
  EXPECT_EQ(Metric::from(0.0), Metric::reading(0.0));
  EXPECT_EQ(Metric::from(-12.5), Metric::reading(-12.5));
  EXPECT_EQ(Metric::from(1e300), Metric::reading(1e300));
  // A failed sample must not poison the frame that carries it.
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::quiet_NaN()).supported());
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::infinity()).supported());
  EXPECT_FALSE(Metric::from(-std::numeric_limits<double>::infinity()).supported());
}

TEST(NodeDescriptor, PrefersAnAddressOfItsOwn) {
  NodeDescriptor d;
  EXPECT_EQ(d.preferred_address(), nullptr);
  d.addresses = {
      NodeAddress{.iface = "wlan0", .addr = "192.168.1.9", .prefix_len = 24, .link_class = LinkClass::Wireless,
                  .speed_mbps = 1000, .rdma = false},
      NodeAddress{.iface = "enp1s0", .addr = "10.0.0.2", .prefix_len = 24, .link_class = LinkClass::Ethernet,
                  .speed_mbps = std::nullopt, .rdma = false},
  };
  EXPECT_EQ(d.preferred_address(), &d.addresses[1]);
}

}  // namespace
}  // namespace nimbrel::protocol
