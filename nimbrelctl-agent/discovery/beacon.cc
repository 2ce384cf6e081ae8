/*
 * Converts a Beacon to and from its network forms: the key/value pairs of a TXT record and a whole
 * DNS-SD service record. Outgoing, service_record takes its TXT strings from txt_properties and
 * derives both instance and host name from the node id. Incoming, from_txt rebuilds a beacon from
 * the pairs, with addresses and port supplied by the caller. These functions share no state, so
 * they can be called in any order.
 */
#include "nimbrelctl-agent/discovery/beacon.h"

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::discovery {
namespace {

// A DNS character string is one length byte and at most 255 bytes.
constexpr std::size_t kMaxTxtString = 255;

const std::string* first_value(std::span<const TxtPair> pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

std::vector<TxtPair> Beacon::txt_properties() const {
  return {
      {"id", id.to_string()},
      {"name", name.str()},
      {"cl", can_launch ? "1" : "0"},
      {"gpu", accelerator},
  };
}

std::optional<Beacon> Beacon::from_txt(std::span<const TxtPair> pairs, std::vector<IpAddress> addresses,
                                       std::uint16_t port) {
  const std::string* id_text = first_value(pairs, "id");
  if (!id_text) return std::nullopt;
  auto id = protocol::NodeId::parse(*id_text);
  // The id is the one property a beacon cannot do without; the others below fall back to defaults.
  if (!id) return std::nullopt;

  Beacon beacon;
  beacon.id = *id;
  const std::string* name = first_value(pairs, "name");
  beacon.name = protocol::DisplayName(name ? std::string_view(*name) : std::string_view("unnamed"));
  const std::string* cl = first_value(pairs, "cl");
  // Only the exact text "1" counts, so "true", "01" or a missing key all read as false.
  beacon.can_launch = cl && *cl == "1";
  if (const std::string* gpu = first_value(pairs, "gpu")) {
    std::string_view trimmed = core::io::trim_white_space(*gpu);
    // A value of nothing but white space leaves accelerator empty, the same as a missing key.
    if (!trimmed.empty()) beacon.accelerator = protocol::DisplayName(trimmed).str();
  }
  beacon.addresses = std::move(addresses);
  beacon.port = port;
  return beacon;
}

std::string instance_name(const protocol::NodeId& id) {
  return "nimbrel-" + id.to_string().substr(0, 16);
}

std::string ServiceRecord::full_name() const { return fmt::format("{}.{}", instance, kServiceType); }

Result<ServiceRecord> service_record(const Beacon& beacon) {
  ServiceRecord record;
  record.instance = instance_name(beacon.id);
  record.host = fmt::format("{}.local.", record.instance);
  record.port = beacon.port;
  for (const auto& address : beacon.addresses) record.addresses.push_back(without_scope(address));
  for (const auto& [key, value] : beacon.txt_properties()) {
    std::string item = key + "=" + value;
    // The limit covers key, equals sign and value together: "gpu=" takes 4 bytes, which leaves 251
    // for the accelerator text.
    if (item.size() > kMaxTxtString)
      return fail(fmt::format("the TXT property `{}` is {} bytes long; one TXT string holds at most {}", key,
                              item.size(), kMaxTxtString),
                  ErrorKind::InvalidInput);
    record.txt.push_back(std::move(item));
  }
  return record;
}

IpAddress without_scope(const IpAddress& address) {
  if (!address.is_v6()) return address;
  // Building from the 16 address bytes alone leaves the scope id at its default of zero.
  return boost::asio::ip::address_v6(address.to_v6().to_bytes());
}

std::vector<IpAddress> beacon_addresses(std::span<const protocol::NodeAddress> addresses) {
  std::vector<IpAddress> out;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    IpAddress parsed = boost::asio::ip::make_address(a.addr, ec);
    if (!ec) out.push_back(without_scope(parsed));
  }
  return out;
}

}  // namespace nimbrel::agent::discovery
