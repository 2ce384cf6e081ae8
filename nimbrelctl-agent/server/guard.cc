/*
 * Judges a browser connection by its headers and peer address, with functions that keep no state.
 * check takes header values in the optional form readable gives, and returns either the first
 * refusal or nothing, which means admitted; text words a refusal for the client. is_loopback is a
 * separate test that check does not make, so a caller needs both.
 */
#include "nimbrelctl-agent/server/guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::agent::server::guard {

std::string text(const Refusal& refusal) {
  return std::visit(Overloaded{
                        [](const NoOrigin&) -> std::string {
                          return "no Origin header; refusing a connection whose origin cannot be established";
                        },
                        [](const OriginNotAllowed& r) {
                          return fmt::format("origin `{}` is not allowed to drive this agent", r.origin);
                        },
                        [](const NoHost&) -> std::string { return "no Host header"; },
                        [](const HostNotLoopback& r) {
                          return fmt::format(
                              "host `{}` is not this agent's loopback address (possible DNS rebinding)", r.host);
                        },
                    },
                    refusal);
}

std::optional<Refusal> check(const std::optional<std::string_view>& origin, const std::optional<std::string_view>& host,
                             std::uint16_t port, bool dev_origins) {
  if (!host) return NoHost{};
  const std::string allowed_hosts[] = {
      fmt::format("127.0.0.1:{}", port),
      fmt::format("localhost:{}", port),
      fmt::format("[::1]:{}", port),
  };
  // The port is part of the match: with port 7000, a bare `localhost` is refused.
  if (std::ranges::find(allowed_hosts, *host) == std::end(allowed_hosts)) return HostNotLoopback{std::string(*host)};
  if (!origin) return NoOrigin{};
  if (*origin == kWebOrigin) return std::nullopt;
  if (dev_origins && std::ranges::find(kDevOrigins, *origin) != std::end(kDevOrigins)) return std::nullopt;
  return OriginNotAllowed{std::string(*origin)};
}

std::optional<std::string_view> readable(std::string_view value) {
  // An empty value passes, so an empty Host is refused as a wrong host, not a missing one.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return value;
}

bool is_loopback(const boost::asio::ip::address& peer) {
  // IPv4 is handled first because to_v6 throws on an IPv4 address.
  if (peer.is_v4()) return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6().is_loopback();
}

}  // namespace nimbrel::agent::server::guard
