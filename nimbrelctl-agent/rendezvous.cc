/*
 * Subnet questions are settled by parsing dotted quads into 32-bit numbers and comparing them
 * under a mask, without touching the network. on_local_subnet repeats the shares_network
 * comparison over the node's own addresses. answers is the separate path that opens a real TCP
 * connection, which TcpProbe forwards to with its stored limit, while explain only builds a
 * message. Nothing is kept between calls.
 */
#include "nimbrelctl-agent/rendezvous.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-core/io/tcp.h"

namespace nimbrel::agent::rendezvous {
namespace {

using protocol::NodeAddress;

// A strict dotted quad: four decimal parts of at most 255, without signs,
// spaces or leading zeros, which other readers would take for octal.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
    // At most four digits are read, so value never exceeds 9999 and cannot overflow. A lone 0
    // passes, while 01, 256 and 1000 do not.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    text.remove_prefix(n);
    out = out << 8 | value;
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

bool same_top_bits(std::uint32_t a, std::uint32_t b, std::uint8_t prefix_len) {
  // A length of 24 gives the mask 0xFFFFFF00. 32 is its own case because shifting a 32-bit value
  // by its full width is undefined.
  const std::uint32_t mask = prefix_len == 32 ? ~0u : ~(~0u >> prefix_len);
  return (a & mask) == (b & mask);
}

}  // namespace

bool shares_network(std::string_view addr, std::uint8_t prefix_len, std::string_view other) {
  if (prefix_len < 1 || prefix_len > 32) return false;
  const auto a = ipv4(addr);
  const auto b = ipv4(other);
  return a && b && same_top_bits(*a, *b, prefix_len);
}

bool on_local_subnet(std::string_view addr, std::span<const NodeAddress> own) {
  if (!ipv4(addr)) return false;
  return std::ranges::any_of(own, [&](const NodeAddress& mine) { return shares_network(mine.addr, mine.prefix_len, addr); });
}

bool answers(std::string_view addr, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto to = core::io::tcp::endpoint(addr, port);
  if (!to) return false;
  auto connected = core::io::tcp::connect(*to, limit);
  return connected || core::io::tcp::reached_host(connected.error());
}

std::string explain(std::string_view rendezvous_addr, std::span<const NodeAddress> own) {
  std::vector<std::string> pieces;
  for (const NodeAddress& a : own) {
    if (a.prefix_len != 0) pieces.push_back(fmt::format("{}/{} on {}", a.addr, unsigned{a.prefix_len}, a.iface));
  }
  std::ranges::sort(pieces);
  // unique drops only neighbouring repeats, so the sort has to come first.
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  if (pieces.empty()) {
    return fmt::format(
        "this node cannot reach the rendezvous address {}, and reports no subnets of its own to compare it against",
        rendezvous_addr);
  }
  return fmt::format(
      "this node cannot reach the rendezvous address {}. It is attached to {}. The head offered an address on a link "
      "this machine is not on -- a DGX Spark carries several point-to-point RoCE links, and only one of them reaches "
      "here.",
      rendezvous_addr, fmt::join(pieces, ", "));
}

bool TcpProbe::answers(std::string_view addr, std::uint16_t port) const {
  // The qualified name reaches the free function; a bare one would find this two-argument member
  // and not compile.
  return rendezvous::answers(addr, port, limit_);
}

}  // namespace nimbrel::agent::rendezvous
