#pragma once
// What an agent announces about itself over mDNS, and what browsing
// rebuilds for another agent: the beacon and its DNS-SD service record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::discovery {

using IpAddress = boost::asio::ip::address;
// One TXT property: key, then value (empty when the property has none).
using TxtPair = std::pair<std::string, std::string>;

inline constexpr std::string_view kServiceType = "_nimbrelctl._tcp.local.";
// The peer channel's port; every beacon this agent builds carries it.
inline constexpr std::uint16_t kPeerPort = 34334;

struct Beacon {
  protocol::DisplayName name;
  std::vector<IpAddress> addresses;  // in order; IPv6 without scope
  std::string accelerator;           // may be empty
  protocol::NodeId id;
  std::uint16_t port = kPeerPort;
  bool can_launch = false;

  // (id, 64 lowercase hex digits), (name, ...), (cl, "1" or "0"), (gpu, ...),
  // in this order: the order they go on the wire.
  std::vector<TxtPair> txt_properties() const;

  // The beacon that TXT pairs describe, or nothing when they do not name a
  // node. Only the first pair of each key counts, so a later `id` never
  // rescues an unparsable first one. Addresses and port are taken as given.
  static std::optional<Beacon> from_txt(std::span<const TxtPair> pairs, std::vector<IpAddress> addresses,
                                        std::uint16_t port);

  bool operator==(const Beacon&) const = default;
};

// "nimbrel-" and the first 16 hex digits of the id: the instance name, so a
// node keeps one name across restarts and address changes.
std::string instance_name(const protocol::NodeId& id);

// The beacon as a DNS-SD service record.
struct ServiceRecord {
  std::string instance;                 // "nimbrel-0123456789abcdef"
  std::string host;                     // "<instance>.local."
  std::vector<IpAddress> addresses;     // exactly these, nothing of the host's own
  std::uint16_t port = 0;
  std::vector<std::string> txt;         // "key=value" strings, in wire order

  // "<instance>._nimbrelctl._tcp.local."
  std::string full_name() const;
  bool operator==(const ServiceRecord&) const = default;
};

// Fails when a TXT string would not fit the 255 bytes a DNS character
// string holds: cutting it would garble the value for every browser.
Result<ServiceRecord> service_record(const Beacon& beacon);

// The addresses of an address list that parse as IPv4 or IPv6, in order,
// scope dropped; other texts are skipped. What this node's beacon carries.
std::vector<IpAddress> beacon_addresses(std::span<const protocol::NodeAddress> addresses);

// `address` without an IPv6 scope: peers elsewhere cannot use ours.
IpAddress without_scope(const IpAddress& address);

}  // namespace nimbrel::agent::discovery
