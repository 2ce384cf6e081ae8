#pragma once
// How a browser session reaches another machine: it hands the request and
// the target to a ControlRelay, which finds the way there (directly, or
// through a paired machine that vouches for the target) and brings back
// that machine's answer. The one implementation is peer::control::ControlDriver.
//
// Seven kinds of browser request may name the machine they are for with
// `on`; `as_remote` turns such a request into the control request the far
// machine understands, and `rep_to_msg` turns that machine's reply back
// into the website's answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/client.h"
#include "nimbrelctl-protocol/msg/control.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/server.h"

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

// Why a request for another machine goes nowhere on an agent that has no
// relay.
inline constexpr std::string_view kNoRelay = "this agent has no way to reach other machines";

// A browser request meant for another machine.
struct RemoteRequest {
  protocol::NodeId target;
  std::uint32_t id = 0;
  protocol::msg::ControlReq req;
  bool operator==(const RemoteRequest&) const = default;
};

// The target, id and control request of a request that names a machine
// with `on`; nothing for a request without `on` and for the kinds that
// cannot name one. `lines` of a logs request travels exactly as sent: the
// far machine applies its own default and cap.
std::optional<RemoteRequest> as_remote(const protocol::msg::ClientMsg& msg);

// The website's answer to the request `sent` to `target`, from the reply
// that came back through `via` (none when direct): the message of the
// request's kind with `on` = target and `via`; a refusal as an error with
// the far machine's AgentError (who refused is not passed on); a reply of
// another kind as invalid_message naming the target and the reply.
protocol::msg::ServerMsg rep_to_msg(std::uint32_t id, const protocol::NodeId& target,
                                    const std::optional<protocol::NodeId>& via, const protocol::msg::ControlReq& sent,
                                    protocol::msg::ControlRep rep);

}  // namespace nimbrel::agent::session
