#pragma once
// How a browser session reaches another machine: it hands the request and
// the target to a ControlRelay, which finds the way there (directly, or
// through a paired machine that vouches for the target) and brings back
// that machine's answer. The one implementation is peer::control::ControlDriver.
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/control.h"
#include "nimbrelctl-protocol/msg/error.h"

namespace nimbrel::agent::session {

// The far machine's answer, and the machine that relayed it (none when the
// target was reached directly): the session's `via`.
struct Relayed {
  protocol::msg::ControlRep rep;
  std::optional<protocol::NodeId> via;
  bool operator==(const Relayed&) const = default;
};

using RelayOutcome = std::expected<Relayed, protocol::msg::AgentError>;

class ControlRelay {
 public:
  virtual ~ControlRelay() = default;

  // Carries `req` to `node`. Nothing happens until the result is awaited;
  // dropping it closes whatever link it opened. An AgentError says why no
  // answer came; a refusal by the far machine is an answer (rep `refused`).
  // Safe to call from several sessions at once.
  virtual boost::asio::awaitable<RelayOutcome> control(protocol::NodeId node, protocol::msg::ControlReq req) const = 0;
};

}  // namespace nimbrel::agent::session
