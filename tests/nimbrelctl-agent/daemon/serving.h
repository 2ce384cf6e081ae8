#pragma once
// What a test machine's peer listener serves its pinned callers with, as
// `agent run` builds it: the listener's pins, identity and fleet, a local
// control that has no launcher, and the given rank service (null refuses
// rank requests).
#include <cstdint>
#include <memory>
#include <optional>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-agent/daemon/peer_serve.h"
#include "nimbrelctl-agent/daemon/peers.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/registry_set.h"

namespace nimbrel::testing {

inline std::shared_ptr<const agent::daemon::PeerServeContext> serving_context(
    const agent::pins::PinStore& pins, const agent::identity::Identity& identity,
    std::shared_ptr<const agent::fleet::LocalFleet> fleet, std::shared_ptr<agent::cluster::RankService> ranks,
    agent::Blocking& blocking, const agent::daemon::PeerTiming& timing, std::uint16_t port) {
  return std::make_shared<const agent::daemon::PeerServeContext>(agent::daemon::PeerServeContext{
      .pins = pins,
      .reply_wait = timing.reply_wait,
      .identity = identity,
      .fleet = std::move(fleet),
      .ranks = std::move(ranks),
      .local_control = agent::control::LocalControl(std::make_shared<core::RegistrySet>(), nullptr, std::nullopt,
                                                    "GB10", nullptr),
      .peer_port = port,
      .env = {},
      .blocking = &blocking,
      .dial = timing.dial,
      .hello_wait = timing.hello,
  });
}

}  // namespace nimbrel::testing
