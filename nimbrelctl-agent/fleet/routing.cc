#include "nimbrelctl-agent/fleet/routing.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-agent/fleet/listing.h"
#include "nimbrelctl-agent/fleet/local.h"

namespace nimbrel::agent::fleet {
namespace {

using protocol::NodeId;
using protocol::msg::AgentError;

std::optional<boost::asio::ip::address> ip_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(*text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

const protocol::NodeAddress* control_choice(std::span<const protocol::NodeAddress> addresses) {
  const protocol::NodeAddress* best = nullptr;
  auto key = [](const protocol::NodeAddress& a) {
    return std::pair(fabric::link_rank(a.link_class), a.speed_mbps.value_or(0));
  };
  for (const auto& a : addresses)
    if (!best || key(a) >= key(*best)) best = &a;
  return best;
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

std::optional<std::string> Routes::control_address(const NodeId& node) const {
  {
    const Reports reports = reports_->snapshot();
    auto it = reports.find(node);
    if (it != reports.end())
      if (const auto* best = control_choice(it->second.report.addresses)) return best->addr;
  }
  auto pins = pins_->load();
  if (!pins) return std::nullopt;
  auto pin = pins->find(node);
  if (pin == pins->end()) return std::nullopt;
  return pin->second.last_address;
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
    if (auto ip = ip_of(control_address(target)))
      return ControlRoute{ControlRoute::Direct{{*ip, peer_port}}};
    return std::unexpected(not_routable(target,
                                        "it is paired with this machine but has no known address yet; wait for it "
                                        "to be seen, or re-add it with `nimbrelctl peer add`"));
  }

  if (auto voucher = choose_voucher(target)) {
    if (auto ok = require_control_frames(target, *voucher); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ip = ip_of(control_address(*voucher)))
      return ControlRoute{ControlRoute::Relay{*voucher, {*ip, peer_port}}};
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
