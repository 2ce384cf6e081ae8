#pragma once
// The names of machines and their network addresses: NodeId (the SHA-256
// digest of a node's Ed25519 public key), DisplayName (the human name shown
// beside it), LinkClass and NodeAddress. Every other fleet record is built on
// these (fleet/node.h, fleet/vouch.h).
//
// The fleet module's names are reachable both as protocol::fleet::X and, as
// they are used everywhere, as protocol::X.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol {
inline namespace fleet {

// Why a text is not a node id.
struct NodeIdError {
  enum class Kind {
    Length,  // `value` is the text's length in bytes
    NotHex,  // `value` is the 0-based index of the first non-hex byte
  };
  Kind kind = Kind::Length;
  std::size_t value = 0;

  static NodeIdError bad_length(std::size_t length) { return {Kind::Length, length}; }
  static NodeIdError not_hex(std::size_t index) { return {Kind::NotHex, index}; }

  // "a node id is 64 hex characters, got 63", ...
  std::string message() const;
  bool operator==(const NodeIdError&) const = default;
};

// One machine's identity: exactly 32 bytes. Node ids order by their bytes as
// unsigned values, which is also the order of their texts; the pairing
// exchange and the cluster plan rely on that.
class NodeId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  NodeId() = default;  // all zero bytes
  explicit NodeId(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 64 hexadecimal digits of either case; the length is checked
  // before the digits.
  static std::expected<NodeId, NodeIdError> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits: the display and JSON form.
  std::string to_string() const;
  // The first 16 digits in groups of four joined by "-" (19 characters), the
  // fingerprint banners, pairing messages and logs show.
  std::string short_form() const;

  auto operator<=>(const NodeId&) const = default;
  bool operator==(const NodeId&) const = default;

 private:
  Bytes bytes_{};
};

// A machine's name as people see it. Whatever arrives from outside (host
// name, mDNS, a peer's hello, a pairing) is cleaned on the way in: no control
// characters, at most 63 characters, no surrounding white space, never
// empty.
class DisplayName {
 public:
  static constexpr std::size_t kMaxChars = 63;

  DisplayName() : text_("unnamed") {}
  // Never fails: drops control characters, keeps the first 63 characters of
  // the rest, trims Unicode white space, and falls back to "unnamed".
  explicit DisplayName(std::string_view text);

  const std::string& str() const { return text_; }

  auto operator<=>(const DisplayName&) const = default;
  bool operator==(const DisplayName&) const = default;

 private:
  std::string text_;
};

// The class of a network link, in its wire order.
enum class LinkClass : std::uint8_t { Roce, InfiniBand, Ethernet, Wireless, Virtual, Loopback, Unverified };

inline constexpr std::array<LinkClass, 7> kLinkClasses = {
    LinkClass::Roce,    LinkClass::InfiniBand, LinkClass::Ethernet,  LinkClass::Wireless,
    LinkClass::Virtual, LinkClass::Loopback,   LinkClass::Unverified};

// "roce", "infini_band", "ethernet", ...
std::string_view wire_name(LinkClass c);

// One network address of a machine.
struct NodeAddress {
  std::string iface;                      // the interface name; empty when there is none
  std::string addr;                       // the IP address, without prefix or port
  std::uint8_t prefix_len = 0;            // 0: no prefix length known
  LinkClass link_class = LinkClass::Unverified;  // `class` on the wire
  std::optional<std::uint32_t> speed_mbps;
  bool rdma = false;                      // the interface has an RDMA device

  bool operator==(const NodeAddress&) const = default;
};

// The address other machines should best reach a node at: only InfiniBand,
// RoCE, Ethernet and unverified links qualify; the best class wins, then the
// higher speed (unknown counts as 0), and of equals the one listed last.
// Null when none qualifies. Points into `addresses`.
const NodeAddress* preferred_address(std::span<const NodeAddress> addresses);

// ---------------------------------------------------------------- JSON
// A node id is its 64-digit text (read in either case; a refusal is the
// id's own message); an absent optional one is null. A display name is a
// plain string, cleaned again when read, so its content never fails. A link
// class is its wire name. A node address is an object of its six members;
// a missing prefix_len reads as 0, a missing or null speed_mbps as absent.

json::Value to_json(const NodeId& id);
void write_json(std::string& out, const NodeId& id);
json::Value to_json(const std::optional<NodeId>& id);
json::Read<NodeId> read_node_id(const json::Value& v);
json::Read<std::optional<NodeId>> read_optional_node_id(const json::Value& v);

json::Value to_json(const DisplayName& name);
void write_json(std::string& out, const DisplayName& name);
json::Read<DisplayName> read_display_name(const json::Value& v);

json::Value to_json(LinkClass c);
void write_json(std::string& out, LinkClass c);
json::Read<LinkClass> read_link_class(const json::Value& v);

json::Value to_json(const NodeAddress& a);
void write_json(std::string& out, const NodeAddress& a);
json::Read<NodeAddress> read_node_address(const json::Value& v);

// Diagnostic renderings for logs and error details: `NodeId([0, 255, ...])`,
// `DisplayName("spark")`, `InfiniBand`, `NodeAddress { iface: "eth0", ... }`.
std::string debug(const NodeId& id);
std::string debug(const DisplayName& name);
std::string debug(LinkClass c);
std::string debug(const NodeAddress& a);

}  // namespace fleet
}  // namespace nimbrel::protocol

template <>
struct std::hash<nimbrel::protocol::NodeId> {
  std::size_t operator()(const nimbrel::protocol::NodeId& id) const noexcept {
    // The bytes are a SHA-256 digest: any eight of them are already uniform.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};

template <>
struct fmt::formatter<nimbrel::protocol::NodeId> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::NodeId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<nimbrel::protocol::NodeIdError> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::NodeIdError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<nimbrel::protocol::DisplayName> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::DisplayName& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.str(), ctx);
  }
};
