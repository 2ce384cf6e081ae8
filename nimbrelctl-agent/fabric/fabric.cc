/*
 * Turns a platform's raw interface list into a ranked list of addresses to advertise.
 * local_reachable_addresses picks the provider at compile time and hands its result to
 * reachable_addresses, which filters by the class from classify, splits each address text with
 * parse_cidr and orders the result by link_rank. No state is kept between calls, and a provider's
 * error goes back to the caller.
 */
#include "nimbrelctl-agent/fabric/fabric.h"

#include <algorithm>
#include <array>

#include "nimbrelctl-agent/fabric/linux.h"
#include "nimbrelctl-agent/fabric/macos.h"

namespace nimbrel::agent::fabric {

using protocol::LinkClass;
using protocol::NodeAddress;

LinkClass classify(const RawInterface& iface) {
  static constexpr std::array<std::string_view, 16> kVirtualPrefixes = {
      "docker", "br-", "veth", "virbr", "dummy", "tun", "tap", "bridge",
      "utun",   "awdl", "llw", "ap1",   "vmenet", "anpi", "gif", "stf"};
  if (iface.hw_type == kHwTypeLoopback || iface.name == "lo") return LinkClass::Loopback;
  // Name prefixes are tested before the hardware flags, so "br-lan" with an RDMA device bound to
  // it is still Virtual and its addresses are left out.
  for (auto prefix : kVirtualPrefixes)
    if (iface.name.starts_with(prefix)) return LinkClass::Virtual;
  if (iface.rdma) return LinkClass::Roce;
  if (iface.wireless) return LinkClass::Wireless;
  return LinkClass::Ethernet;
}

int link_rank(LinkClass link_class) {
  switch (link_class) {
    case LinkClass::InfiniBand:
      return 5;
    case LinkClass::Roce:
      return 4;
    case LinkClass::Ethernet:
      return 3;
    case LinkClass::Wireless:
      return 2;
    case LinkClass::Unverified:
      return 1;
    case LinkClass::Virtual:
    case LinkClass::Loopback:
      return 0;
  }
  return 0;
}

Cidr parse_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), 0};
  Cidr out{std::string(text.substr(0, slash)), 0};
  std::string_view digits = text.substr(slash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return out;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return out;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 2559 and cannot wrap, however long the
    // text. "/256" runs through 2, 25 and 256, then returns with the prefix length still 0.
    if (value > 255) return out;
  }
  out.prefix_len = static_cast<std::uint8_t>(value);
  return out;
}

std::vector<NodeAddress> reachable_addresses(const std::vector<RawInterface>& interfaces) {
  std::vector<NodeAddress> out;
  for (const auto& iface : interfaces) {
    if (!iface.active) continue;
    LinkClass link_class = classify(iface);
    if (link_class == LinkClass::Virtual || link_class == LinkClass::Loopback) continue;
    for (const auto& text : iface.addresses) {
      Cidr cidr = parse_cidr(text);
      out.push_back(NodeAddress{iface.name, std::move(cidr.addr), cidr.prefix_len, link_class,
                                iface.speed_mbps, iface.rdma});
    }
  }
  // An unknown speed counts as 0 and so sorts after the known speeds of its class. Addresses of
  // one interface compare equal here, and only a stable sort keeps them in the provider's order.
  std::stable_sort(out.begin(), out.end(), [](const NodeAddress& a, const NodeAddress& b) {
    int ra = link_rank(a.link_class), rb = link_rank(b.link_class);
    if (ra != rb) return ra > rb;
    std::uint32_t sa = a.speed_mbps.value_or(0), sb = b.speed_mbps.value_or(0);
    if (sa != sb) return sa > sb;
    return a.iface < b.iface;
  });
  return out;
}

Result<std::vector<NodeAddress>> local_reachable_addresses([[maybe_unused]] const core::io::ProcessRunner& runner) {
#if defined(__APPLE__)
  MacFabric provider(runner);
#else
  LinuxFabric provider;
#endif
  auto interfaces = provider.raw_interfaces();
  if (!interfaces) return fail(std::move(interfaces.error()));
  return reachable_addresses(*interfaces);
}

}  // namespace nimbrel::agent::fabric
