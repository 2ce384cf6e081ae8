#pragma once
// Who may drive the agent over the browser channel. Anything that can drive
// it can start containers through docker, so a connection must come from
// this machine (a loopback peer), be addressed to this agent by name and
// port (the Host header: a page whose name was re-pointed at 127.0.0.1 by
// DNS rebinding still sends its own name), and come from a page the maker
// publishes (the Origin header, which a browser sets and a page cannot).
// The browser token, checked by the session, comes on top of this.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace nimbrel::agent::server::guard {

// The maker's web origin, fixed when the program is built.
#ifndef NIMBREL_WEB_ORIGIN
#error "NIMBREL_WEB_ORIGIN must be defined by the build"
#endif
inline constexpr std::string_view kWebOrigin = NIMBREL_WEB_ORIGIN;

// Accepted besides, with --dev-origins only: a local development server of
// the website and its preview server.
inline constexpr std::string_view kDevOrigins[] = {
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:4173",
    "http://127.0.0.1:4173",
};

// Why a connection may not drive the agent; the values are the headers
// exactly as received.
struct NoOrigin {
  bool operator==(const NoOrigin&) const = default;
};
struct OriginNotAllowed {
  std::string origin;
  bool operator==(const OriginNotAllowed&) const = default;
};
struct NoHost {
  bool operator==(const NoHost&) const = default;
};
struct HostNotLoopback {
  std::string host;
  bool operator==(const HostNotLoopback&) const = default;
};
using Refusal = std::variant<NoOrigin, OriginNotAllowed, NoHost, HostNotLoopback>;

// The text the refused client is sent.
std::string text(const Refusal& refusal);

// Host and Origin are absent when the header is missing or unreadable.
// Checks, first failure deciding: Host present, Host one of "127.0.0.1:P",
// "localhost:P" and "[::1]:P" for the browser port P, Origin present,
// Origin the maker's or (with `dev_origins`) a development origin. All
// comparisons are byte for byte: no trimming, no case folding.
std::optional<Refusal> check(const std::optional<std::string_view>& origin, const std::optional<std::string_view>& host,
                             std::uint16_t port, bool dev_origins);

// A header value as the guard reads it: absent when it holds a byte other
// than a tab or printable ASCII.
std::optional<std::string_view> readable(std::string_view value);

// 127.0.0.0/8, or ::1 exactly. An IPv4-mapped IPv6 address is not loopback:
// the listener is IPv4 only, so such a peer did not arrive the usual way.
bool is_loopback(const boost::asio::ip::address& peer);

}  // namespace nimbrel::agent::server::guard
