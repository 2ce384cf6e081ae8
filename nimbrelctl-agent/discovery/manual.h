#pragma once
// Machines that mDNS does not reach are named by typing an address: a host
// name or an IP address, with or without a port.
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::discovery {

using SocketAddress = boost::asio::ip::tcp::endpoint;

// The socket addresses to try for what a user typed, in the resolver's
// order: "10.0.0.5", "10.0.0.5:4000", "fe80::1", "[fe80::1]", "[fe80::1]:4000",
// "host", "host:4000"; surrounding white space is ignored and a missing port
// is `default_port`. Names go through the system resolver, so this blocks.
// Errors: "resolving {}" with the trimmed text, over the resolver's reason.
Result<std::vector<SocketAddress>> resolve_manual(std::string_view text, std::uint16_t default_port);

}  // namespace nimbrel::agent::discovery
