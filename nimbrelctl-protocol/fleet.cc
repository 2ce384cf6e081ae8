/*
 * Parses, cleans and ranks the values that identify machines and their addresses, and converts
 * them to and from JSON and debug text. Text enters through NodeId::parse, which refuses bad
 * input, and the DisplayName constructor, which repairs it; the JSON readers go through the same
 * two, so values from JSON meet the same rules. Link classes convert through name tables indexed
 * by the enum's value, while NodeAddress takes its JSON and debug forms from one field schema.
 */
#include "nimbrelctl-protocol/fleet.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "nimbrelctl-protocol/fleet/codecs.h"
#include "nimbrelctl-protocol/record_json.h"

namespace nimbrel::protocol::json::codec {

// The one member list behind reading, writing and debug output of NodeAddress. It has to be
// declared before the Record<NodeAddress> uses further down. The link_class member goes by the key
// "class", which C++ reserves as a keyword.
template <>
struct Schema<NodeAddress> {
  static constexpr std::string_view name = "NodeAddress";
  static constexpr auto fields = std::tuple{
      field<&NodeAddress::iface, Text>("iface"),
      field<&NodeAddress::addr, Text>("addr"),
      field<&NodeAddress::prefix_len, U8, Presence::Defaulted>("prefix_len"),
      field<&NodeAddress::link_class, LinkClassC>("class"),
      field<&NodeAddress::speed_mbps, Opt<U32>, Presence::Optional>("speed_mbps"),
      field<&NodeAddress::rdma, Bool>("rdma"),
  };
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol {
inline namespace fleet {
namespace {

// In the order of LinkClass.
constexpr std::array<std::string_view, 7> kLinkClassCamel = {"Roce",    "InfiniBand", "Ethernet",  "Wireless",
                                                             "Virtual", "Loopback",   "Unverified"};
// wire_name indexes this table by enum value and read_link_class casts the matching index back, so
// a changed order here alone would give classes each other's names. A new class needs an entry at
// the same position in both tables.
constexpr std::array<std::string_view, 7> kLinkClassNames = {"roce",    "infini_band", "ethernet",  "wireless",
                                                             "virtual", "loopback",    "unverified"};

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative because 0 is itself a valid digit value.
  return -1;
}

// Higher reaches better; 0 is never chosen.
int class_rank(LinkClass c) {
  switch (c) {
    case LinkClass::InfiniBand: return 5;
    case LinkClass::Roce: return 4;
    case LinkClass::Ethernet: return 3;
    // Only the order of the ranks counts; the gap below Ethernet has no effect.
    case LinkClass::Unverified: return 1;
    case LinkClass::Wireless:
    case LinkClass::Virtual:
    case LinkClass::Loopback: return 0;
  }
  return 0;
}

}  // namespace

std::string NodeIdError::message() const {
  switch (kind) {
    case Kind::Length: return fmt::format("a node id is {} hex characters, got {}", 2 * NodeId::kSize, value);
    case Kind::NotHex: return fmt::format("a node id is hexadecimal; byte {} is not", value);
  }
  return {};
}

std::expected<NodeId, NodeIdError> NodeId::parse(std::string_view text) {
  // This check also bounds the writes below: the last index, 63, lands in byte 31.
  if (text.size() != 2 * kSize) return std::unexpected(NodeIdError::bad_length(text.size()));
  Bytes bytes{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int nibble = hex_value(text[i]);
    if (nibble < 0) return std::unexpected(NodeIdError::not_hex(i));
    // The first digit of a pair enters the low half and the second pushes it up: "a7" gives 0x0a,
    // then 0xa0 | 7 = 0xa7.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | nibble);
  }
  return NodeId(bytes);
}

std::string NodeId::to_string() const {
  std::string out;
  out.reserve(2 * kSize);
  for (std::uint8_t b : bytes_) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string NodeId::short_form() const {
  const std::string hex = to_string();
  // The text has 64 digits whatever the bytes are, so these offsets exist for the all-zero id too.
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

DisplayName::DisplayName(std::string_view text) {
  // Control characters go first, then the cut, then the trim: leading
  // spaces count against the 63.
  std::vector<UChar32> kept;
  // The limit counts kept code points, not bytes, so 63 four-byte characters take 252 bytes.
  // Dropped control characters do not use it up.
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n && kept.size() < kMaxChars;) {
    UChar32 c = 0;
    // Moves i past the whole sequence and sets c negative when the bytes are ill-formed.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) c = 0xFFFD;  // a name from outside need not be valid UTF-8
    // Tabs and line feeds are control characters too and vanish without leaving a space: "a", tab,
    // "b" becomes "ab".
    if (!u_isISOControl(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && u_isUWhiteSpace(kept[begin])) ++begin;
  while (end > begin && u_isUWhiteSpace(kept[end - 1])) --end;
  // Reached by empty input and by text of only control characters or white space. Because the cut
  // precedes the trim, 63 spaces followed by "x" also end here.
  if (begin == end) {
    text_ = "unnamed";
    return;
  }
  for (std::size_t k = begin; k < end; ++k) {
    char buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    // This macro checks neither buffer nor code point. It relies on the buffer holding the longest
    // UTF-8 sequence and on kept holding only decoded characters or U+FFFD.
    U8_APPEND_UNSAFE(buf, len, kept[k]);
    text_.append(buf, static_cast<std::size_t>(len));
  }
}

std::string_view wire_name(LinkClass c) { return kLinkClassNames[static_cast<std::size_t>(c)]; }

const NodeAddress* preferred_address(std::span<const NodeAddress> addresses) {
  const NodeAddress* best = nullptr;
  // Pairs compare class first, and speed matters only within a class: InfiniBand of unknown speed,
  // (5, 0), beats RoCE at 100000, (4, 100000).
  auto key = [](const NodeAddress& a) { return std::pair(class_rank(a.link_class), a.speed_mbps.value_or(0)); };
  for (const NodeAddress& a : addresses) {
    // Without this skip, a list holding only a loopback address would return it instead of null.
    if (class_rank(a.link_class) == 0) continue;
    // `>=`: of equal candidates the later one wins.
    if (best == nullptr || key(a) >= key(*best)) best = &a;
  }
  return best;
}

json::Value to_json(const NodeId& id) { return json::Value(id.to_string()); }
void write_json(std::string& out, const NodeId& id) { json::write_string(out, id.to_string()); }

json::Value to_json(const std::optional<NodeId>& id) { return id ? to_json(*id) : json::Value(); }

json::Read<NodeId> read_node_id(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return json::refuse(std::move(text.error()));
  auto id = NodeId::parse(*text);
  if (!id) return json::refuse(id.error().message());
  return *id;
}

json::Read<std::optional<NodeId>> read_optional_node_id(const json::Value& v) {
  return json::read_optional<NodeId>(v, read_node_id);
}

json::Value to_json(const DisplayName& name) { return json::Value(name.str()); }
void write_json(std::string& out, const DisplayName& name) { json::write_string(out, name.str()); }

json::Read<DisplayName> read_display_name(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return json::refuse(std::move(text.error()));
  // Cleaning an already cleaned name changes nothing, so a name survives being written and read
  // back.
  return DisplayName(*text);
}

json::Value to_json(LinkClass c) { return json::Value(wire_name(c)); }
void write_json(std::string& out, LinkClass c) { json::write_string(out, wire_name(c)); }

json::Read<LinkClass> read_link_class(const json::Value& v) {
  auto index = json::read_unit_variant(v, kLinkClassNames);
  if (!index) return json::refuse(std::move(index.error()));
  // The index is a position in kLinkClassNames, which matches the enum's values.
  return static_cast<LinkClass>(*index);
}

json::Value to_json(const NodeAddress& a) { return json::codec::Record<NodeAddress>::write(a); }
void write_json(std::string& out, const NodeAddress& a) { json::codec::Record<NodeAddress>::put(out, a); }

json::Read<NodeAddress> read_node_address(const json::Value& v) { return json::codec::Record<NodeAddress>::read(v); }

std::string debug(const NodeId& id) {
  // Bytes appear as decimal numbers, so 0xff prints as 255, unlike the hexadecimal of to_string.
  return "NodeId(" + record_json::debug_list(std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end()),
                                             [](std::uint8_t b) { return std::to_string(b); }) +
         ")";
}

std::string debug(const DisplayName& name) { return "DisplayName(" + json::debug_string(name.str()) + ")"; }

// Uses the enumerator spelling, not the wire name: "InfiniBand" here, "infini_band" in JSON.
std::string debug(LinkClass c) { return std::string(kLinkClassCamel[static_cast<std::size_t>(c)]); }

std::string debug(const NodeAddress& a) { return json::codec::Record<NodeAddress>::debug(a); }

}  // namespace fleet
}  // namespace nimbrel::protocol
