#pragma once
// The agent's answering side of a join: a machine this agent has not pinned
// dialled it while the website's join window was open, and runs the pairing
// ceremony with the join code. The responder waits, within the
// connection's unproven deadline, for the joiner's half of the code
// exchange; only then does it spend one attempt of the invitation. A caller
// that hangs up or stalls before that spends nothing and is let go without
// a word: anyone on the network can complete a TLS handshake while the
// window is open. The responder then runs the rest of the ceremony and,
// once the joiner's acceptance has checked out, uses the invitation up and
// pins the joiner (a controller of this agent when the invitation said so)
// before it sends its own acceptance. When the invitation is gone or the
// pin cannot be written, the joiner is refused instead, so the two machines
// never end up disagreeing about whether they are paired.
//
// Its only outputs are the new pin and one line in the agent's log:
//   paired with {name} ({short}) — verification words: {words}
//   refusing {short}: that invitation was already used by another machine. ...
//   pairing with {short} completed but could not be recorded: {error}. ...
//   join attempt {n} of 3 from {address} ({short}) failed: {why}. ...
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/daemon/unproven.h"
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
  // How long a joiner may take from its half of the code exchange to the
  // acceptance. When it passes the connection is closed; the attempt stays
  // spent.
  std::chrono::milliseconds limit{30'000};
};

// "refusing {short}: that invitation was already used by another machine.
// Mint a fresh one to add this node."
std::string refusal_text(const protocol::NodeId& joiner);

// "pairing with {short} completed but could not be recorded: {error}. ..."
std::string not_recorded_text(const protocol::NodeId& joiner, const Error& error);

// "join attempt {n} of {most} from {address} ({short}) failed: {why}.",
// then what to do: look for whatever else is trying the code, or, once the
// last attempt failed, mint a fresh one.
std::string failed_attempt_text(unsigned n, unsigned most, const std::string& address,
                                const protocol::NodeId& joiner, const Error& why);

// Answers one joining machine on `stream`, whose TLS server handshake has
// completed with a client certificate that is not pinned here (the
// listener's verifier let it through because the window was open), and
// which has not proved itself yet: `unproven` still bounds it until it
// offers its half of the code exchange. Returns when the join is over,
// whichever way; closing the connection is the caller's. Bounds itself by
// `context->limit` from the offer.
boost::asio::awaitable<void> join_responder(peer::PeerStream& stream, Unproven& unproven,
                                            std::shared_ptr<const JoinResponderContext> context);

}  // namespace nimbrel::agent::daemon
