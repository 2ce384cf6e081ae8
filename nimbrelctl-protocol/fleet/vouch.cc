/*
 * Gives VouchedPeer its JSON form, reader and diagnostic text, all three walking one field table
 * through Record.
 */
#include "nimbrelctl-protocol/fleet/vouch.h"

#include "nimbrelctl-protocol/fleet/codecs.h"

namespace nimbrel::protocol::json::codec {

template <>
struct Schema<VouchedPeer> {
  using V = VouchedPeer;
  static constexpr std::string_view name = "VouchedPeer";
  // Keep the order of the struct's members: reading fills them by position, and swapped neighbours
  // of one type, such as accelerator and os, would still compile. The two optional fields are read
  // independently, so an age can arrive without vitals.
  static constexpr auto fields = std::tuple{
      field<&V::node, NodeIdC>("node"),
      field<&V::name, DisplayNameC>("name"),
      field<&V::can_launch, Bool>("can_launch"),
      field<&V::accelerator, Text>("accelerator"),
      field<&V::os, Text>("os"),
      field<&V::addresses, List<NodeAddressC>>("addresses"),
      field<&V::link, LinkClassC>("link"),
      field<&V::reachable, Bool>("reachable"),
      field<&V::vitals, Opt<NodeVitalsC>, Presence::Optional>("vitals"),
      field<&V::vitals_age_s, Opt<U64>, Presence::Optional>("vitals_age_s"),
  };
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol {
inline namespace fleet {

// There is no write_json for this type, so a Via codec would stream it through this tree.
json::Value to_json(const VouchedPeer& p) { return json::codec::Record<VouchedPeer>::write(p); }

json::Read<VouchedPeer> read_vouched_peer(const json::Value& v) { return json::codec::Record<VouchedPeer>::read(v); }

std::string debug(const VouchedPeer& p) { return json::codec::Record<VouchedPeer>::debug(p); }

}  // namespace fleet
}  // namespace nimbrel::protocol
