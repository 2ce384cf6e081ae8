#include "nimbrelctl-agent/fleet/local.h"

#include <boost/asio/ip/address.hpp>

#include "nimbrelctl-agent/fleet/local_state.h"

namespace nimbrel::agent::fleet {
namespace {

using protocol::LinkClass;

// The part of an address text before its last full stop; none without one.
std::optional<std::string_view> dotted_prefix(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text.substr(0, dot);
}

// An IPv6 address without its scope, or nothing when `text` is not one.
std::optional<boost::asio::ip::address_v6> ipv6_of(std::string_view text) {
  text = text.substr(0, text.find('%'));
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool same_prefix(const boost::asio::ip::address_v6& a, const boost::asio::ip::address_v6& b, unsigned bits) {
  auto x = a.to_bytes(), y = b.to_bytes();
  for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

LocalFleet::LocalFleet(pins::PinStore pins, std::vector<protocol::NodeAddress> own_addresses,
                       std::string can_launch_reason, bool can_launch, std::string accelerator,
                       protocol::DisplayName name, identity::Identity identity, const core::io::Clock& clock)
    : pins_(std::move(pins)),
      own_addresses_(std::move(own_addresses)),
      can_launch_reason_(std::move(can_launch_reason)),
      can_launch_(can_launch),
      accelerator_(std::move(accelerator)),
      name_(std::move(name)),
      identity_(std::move(identity)),
      clock_(&clock),
      state_(std::make_unique<State>(identity_.node_id(), clock)) {}

LocalFleet::~LocalFleet() = default;
LocalFleet::LocalFleet(LocalFleet&&) noexcept = default;

LocalFleet LocalFleet::with_vitals(std::shared_ptr<const VitalsSource> source) && {
  vitals_ = std::move(source);
  return std::move(*this);
}

LocalFleet LocalFleet::with_running(std::shared_ptr<const RunningSource> source) && {
  running_ = std::move(source);
  return std::move(*this);
}

LocalFleet LocalFleet::with_pairing(std::shared_ptr<const PairingHook> hook) && {
  pairing_ = std::move(hook);
  return std::move(*this);
}

LocalFleet LocalFleet::with_sighting_life(std::chrono::seconds life) && {
  sighting_life_ = life;
  return std::move(*this);
}

LocalFleet LocalFleet::with_alerts(std::shared_ptr<const AlertBoard> board) && {
  alerts_ = std::move(board);
  return std::move(*this);
}

LocalFleet LocalFleet::with_listening_port(std::optional<std::uint16_t> port) && {
  listening_port_ = port;
  return std::move(*this);
}

PeerReports& LocalFleet::reports() const { return state_->reports; }
VouchBook& LocalFleet::vouches() const { return state_->vouches; }
Contacts& LocalFleet::contacts() const { return state_->contacts; }

void LocalFleet::observe(discovery::Beacon beacon) { state_->sightings.observe(std::move(beacon), pins_); }

void LocalFleet::prune() {
  // While peers.json cannot be read nobody can tell a paired machine from a
  // stranger, and forgetting a paired one would hide it from the website.
  if (auto pins = pins_.load()) state_->sightings.prune(*pins, sighting_life_);
  state_->vouches.expire();
}

std::optional<RunningChanged> LocalFleet::refresh_running() {
  if (!running_) return std::nullopt;
  // Asked before locking: the source runs docker.
  std::optional<std::string> now = running_->running();
  auto last = state_->last_running.lock();
  if (!last || **last == now) return std::nullopt;
  **last = now;
  return RunningChanged{std::move(now)};
}

LinkClass classify_peer_address(std::span<const protocol::NodeAddress> own_addresses, std::string_view address) {
  if (auto peer = ipv6_of(address)) {
    // Only a shared prefix of known length puts a peer on our link; a peer
    // across a router must not borrow this interface's class.
    for (const auto& own : own_addresses) {
      if (own.prefix_len == 0 || own.prefix_len > 128) continue;
      auto mine = ipv6_of(own.addr);
      if (mine && same_prefix(*peer, *mine, own.prefix_len)) return own.link_class;
    }
    return LinkClass::Unverified;
  }
  auto prefix = dotted_prefix(address);
  if (!prefix) return LinkClass::Unverified;
  for (const auto& own : own_addresses)
    if (dotted_prefix(own.addr) == prefix) return own.link_class;
  return LinkClass::Unverified;
}

}  // namespace nimbrel::agent::fleet
