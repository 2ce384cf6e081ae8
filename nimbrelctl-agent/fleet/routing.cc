#include "nimbrelctl-agent/fleet/routing.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fleet/listing.h"
#include "nimbrelctl-agent/fleet/local.h"

namespace nimbrel::agent::fleet {
namespace {

using protocol::NodeId;
using protocol::msg::AgentError;
using Endpoint = boost::asio::ip::tcp::endpoint;

}  // namespace

std::vector<Endpoint> control_candidates(std::span<const protocol::NodeAddress> announced,
                                         const std::optional<std::string>& last_address, std::uint16_t port) {
  auto key = [](const protocol::NodeAddress* a) {
    return std::pair(fabric::link_rank(a->link_class), a->speed_mbps.value_or(0));
  };
  // Listed last first, so that the stable sort puts the later of equals
  // ahead.
  std::vector<const protocol::NodeAddress*> ranked;
  for (auto it = announced.rbegin(); it != announced.rend(); ++it) ranked.push_back(&*it);
  std::stable_sort(ranked.begin(), ranked.end(), [&](auto* a, auto* b) { return key(a) > key(b); });

  std::vector<std::string_view> texts;
  if (!ranked.empty()) texts.push_back(ranked.front()->addr);
  if (last_address) texts.push_back(*last_address);
  for (std::size_t i = 1; i < ranked.size(); ++i) texts.push_back(ranked[i]->addr);

  std::vector<Endpoint> out;
  for (std::string_view text : texts) {
    boost::system::error_code bad;
    const auto ip = boost::asio::ip::make_address(text, bad);
    if (bad) continue;
    const Endpoint endpoint(ip, port);
    if (std::find(out.begin(), out.end(), endpoint) == out.end()) out.push_back(endpoint);
  }
  return out;
}

AgentError not_routable(const NodeId& node, std::string reason) {
  return AgentError{AgentError::NotRoutable{node, std::move(reason)}};
}

std::optional<NodeId> choose_voucher(const Vouches& vouches, const Reports& reports, const NodeId& vouched) {
  auto records = vouches.find(vouched);
  if (records == vouches.end()) return std::nullopt;
  std::optional<NodeId> chosen;
  int chosen_rank = -1;
  for (const auto& [voucher, record] : records->second) {
    if (!record.peer.reachable) continue;
    // A voucher that did not answer our last poll cannot carry anything.
    auto report = reports.find(voucher);
    if (report == reports.end()) continue;
    int rank = fabric::link_rank(report->second.report.link);
    if (rank > chosen_rank) chosen = voucher, chosen_rank = rank;
  }
  return chosen;
}

std::optional<VouchEntry> vouch_entry(const Vouches& vouches, const Reports& reports, const NodeId& vouched) {
  auto records = vouches.find(vouched);
  if (records == vouches.end()) return std::nullopt;
  std::optional<NodeId> chosen = choose_voucher(vouches, reports, vouched);
  auto record = chosen ? records->second.find(*chosen) : records->second.begin();
  if (record == records->second.end()) return std::nullopt;
  return VouchEntry{record->first, record->second.peer};
}

Routes::Routes(const PeerReports& reports, const VouchBook& vouches, const pins::PinStore& pins)
    : reports_(&reports), vouches_(&vouches), pins_(&pins) {}

Routes::Routes(const LocalFleet& fleet) : Routes(fleet.reports(), fleet.vouches(), fleet.pin_store()) {}

std::optional<NodeId> Routes::choose_voucher(const NodeId& vouched) const {
  return fleet::choose_voucher(vouches_->snapshot(), reports_->snapshot(), vouched);
}

std::optional<VouchEntry> Routes::vouch_entry(const NodeId& vouched) const {
  return fleet::vouch_entry(vouches_->snapshot(), reports_->snapshot(), vouched);
}

std::vector<Endpoint> Routes::control_addresses(const NodeId& node, std::uint16_t port) const {
  std::vector<protocol::NodeAddress> announced;
  {
    const Reports reports = reports_->snapshot();
    if (auto it = reports.find(node); it != reports.end()) announced = it->second.report.addresses;
  }
  std::optional<std::string> last_address;
  if (auto pins = pins_->load())
    if (auto pin = pins->find(node); pin != pins->end()) last_address = pin->second.last_address;
  return control_candidates(announced, last_address, port);
}

std::expected<void, AgentError> Routes::require_control_frames(const NodeId& target, const NodeId& carrier) const {
  auto version = reports_->version_max(carrier);
  if (version && *version < kControlFramesVersion)
    return std::unexpected(not_routable(
        target, fmt::format("{} speaks peer protocol {}, which has no control frames; upgrade it",
                            carrier.short_form(), *version)));
  return {};
}

std::expected<ControlRoute, AgentError> Routes::plan_control_route(const NodeId& target,
                                                                   std::uint16_t peer_port) const {
  auto pins = pins_->load();
  if (!pins)
    return std::unexpected(
        not_routable(target, fmt::format("this agent's pin store could not be read: {}", pins.error().joined())));

  if (pins->contains(target)) {
    if (auto ok = require_control_frames(target, target); !ok) return std::unexpected(std::move(ok.error()));
    if (auto addresses = control_addresses(target, peer_port); !addresses.empty())
      return ControlRoute{ControlRoute::Direct{std::move(addresses)}};
    return std::unexpected(not_routable(target,
                                        "it is paired with this machine but has no known address yet; wait for it "
                                        "to be seen, or re-add it with `nimbrelctl peer add`"));
  }

  if (auto voucher = choose_voucher(target)) {
    if (auto ok = require_control_frames(target, *voucher); !ok) return std::unexpected(std::move(ok.error()));
    if (auto addresses = control_addresses(*voucher, peer_port); !addresses.empty())
      return ControlRoute{ControlRoute::Relay{*voucher, std::move(addresses)}};
    return std::unexpected(
        not_routable(target, fmt::format("{}, which vouches for it, has no known address", voucher->short_form())));
  }

  if (auto entry = vouch_entry(target))
    return std::unexpected(not_routable(
        target, fmt::format("not paired with this machine, and {}, which vouches for it, is not answering",
                            entry->voucher.short_form())));
  return std::unexpected(not_routable(
      target, "not paired with this machine, and no reachable peer vouches for it; pair with it directly"));
}

}  // namespace nimbrel::agent::fleet
