#pragma once
// The agent's answering side of a join: a machine this agent has not pinned
// dialled it while the website's join window was open, and runs the pairing
// ceremony with the join code. The responder spends one attempt of the
// invitation, runs the ceremony as responder and, once the joiner's
// acceptance has checked out, uses the invitation up and pins the joiner
// (a controller of this agent when the invitation said so) before it sends
// its own acceptance. When the invitation is gone or the pin cannot be
// written, the joiner is refused instead, so the two machines never end up
// disagreeing about whether they are paired.
//
// Its only outputs are the new pin and one line in the agent's log:
//   paired with {name} ({short}) — verification words: {words}
//   refusing {short}: that invitation was already used by another machine. ...
//   pairing with {short} completed but could not be recorded: {error}. ...
// A failed ceremony prints nothing: the joining machine reports it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/joining.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::daemon {

// Everything a join responder needs besides its connection, built once by
// the agent and shared by every responder.
struct JoinResponderContext {
  std::shared_ptr<joining::JoinWindow> window;
  pins::PinStore pins;
  identity::Identity identity;
  protocol::DisplayName name;     // this machine's, for its introduction
  const core::io::Clock& clock;   // the pin's pairing time
  std::FILE* log = stderr;        // the agent's standard error
  // How long a joiner may take, handshake to acceptance. When it passes the
  // connection is closed and nothing is printed; the attempt stays spent.
  std::chrono::milliseconds limit{30'000};
};

// "refusing {short}: that invitation was already used by another machine.
// Mint a fresh one to add this node."
std::string refusal_text(const protocol::NodeId& joiner);

// "pairing with {short} completed but could not be recorded: {error}. ..."
std::string not_recorded_text(const protocol::NodeId& joiner, const Error& error);

// Answers one joining machine on `stream`, whose TLS server handshake has
// completed with a client certificate that is not pinned here (the
// listener's verifier let it through because the window was open). Returns
// when the join is over, whichever way; closing the connection is the
// caller's. Bounds itself by `context->limit`.
boost::asio::awaitable<void> join_responder(peer::PeerStream& stream,
                                            std::shared_ptr<const JoinResponderContext> context);

}  // namespace nimbrel::agent::daemon
