/*
 * Turns typed address text into TCP endpoints in two stages. resolve_manual first brings the text
 * into a "host:port" form, putting brackets around a bare IPv6 literal and adding the default port
 * where none was typed. look_up then reads that target as a literal or, failing that, passes the
 * host part to getaddrinfo. A failure in look_up comes back with the typed text added as context.
 */
#include "nimbrelctl-agent/discovery/manual.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::discovery {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address_v6> ipv6_literal(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<ip::address_v4> ipv4_literal(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// "[v6]:port" or "v4:port", used as written without asking any resolver.
std::optional<SocketAddress> literal_socket_address(std::string_view target) {
  if (target.starts_with('[')) {
    std::size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return std::nullopt;
    // For "[fe80::1]:4000" the bracket closes at index 8, so the address is the 7 characters from
    // index 1 and the port starts at index 10.
    auto address = ipv6_literal(target.substr(1, close - 1));
    auto port = core::io::tcp::parse_port(target.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return SocketAddress(*address, *port);
  }
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = ipv4_literal(target.substr(0, colon));
  auto port = core::io::tcp::parse_port(target.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return SocketAddress(*address, *port);
}

Result<std::vector<SocketAddress>> look_up(std::string_view target) {
  // A literal address with a bad port also falls through to here, and the port check below then
  // reports it before any lookup.
  if (auto literal = literal_socket_address(target)) return std::vector<SocketAddress>{*literal};
  std::size_t colon = target.rfind(':');
  std::string host(target.substr(0, colon));
  auto port =
      core::io::tcp::parse_port(colon == std::string_view::npos ? std::string_view() : target.substr(colon + 1));
  if (!port) return fail("invalid port value", ErrorKind::InvalidInput);
  // An empty name would ask the resolver for this machine's own addresses.
  if (host.empty()) return fail("there is no host name to look up", ErrorKind::NotFound);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // For this code the real reason is in errno, so it is read before any other call can overwrite
  // it.
  if (rc == EAI_SYSTEM) return fail(Error::from_errno(errno));
  if (rc != 0)
    return fail(gai_strerror(rc), rc == EAI_NONAME || rc == EAI_NODATA ? ErrorKind::NotFound : ErrorKind::Other);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    SocketAddress endpoint;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    // The lookup named no service, so the copied address carries no port; it has to be set after
    // the copy, which would overwrite it.
    endpoint.port(*port);
    out.push_back(endpoint);
  }
  if (out.empty()) return fail("the name has no IPv4 or IPv6 address", ErrorKind::NotFound);
  return out;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_manual(std::string_view text, std::uint16_t default_port) {
  std::string trimmed(core::io::trim_white_space(text));
  std::string target;
  // The order of these tests matters. A bare "fe80::1" contains colons, so it must be recognised
  // as IPv6 before the general colon case, which would split it into host "fe80:" and port 1.
  if (trimmed.starts_with('[') && trimmed.find(']') != std::string::npos) {
    std::size_t close = trimmed.find(']');
    bool has_port = close + 1 < trimmed.size() && trimmed[close + 1] == ':';
    target = has_port ? trimmed : fmt::format("{}:{}", trimmed, default_port);
  } else if (ipv6_literal(trimmed)) {
    target = fmt::format("[{}]:{}", trimmed, default_port);
  } else if (trimmed.find(':') != std::string::npos) {
    target = trimmed;
  } else {
    target = fmt::format("{}:{}", trimmed, default_port);
  }
  auto addresses = look_up(target);
  if (!addresses) return fail(std::move(addresses.error()).context(fmt::format("resolving {}", trimmed)));
  return addresses;
}

}  // namespace nimbrel::agent::discovery
