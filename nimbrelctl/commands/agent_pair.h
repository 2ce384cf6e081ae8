#pragma once
// `agent pair`: makes this machine joinable by a code shown HERE and typed
// on the machine doing the adding (`peer add`, or the website through an
// agent). It is for a machine whose agent is not running: a running agent
// holds the peer port and adds machines through its join window instead.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/daemon/admission.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/context.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

struct PairLimits {
  // From the start of the wait to an outcome.
  std::chrono::seconds deadline{120};
  // Code exchanges that may fail before the code counts as spent.
  std::uint8_t attempts = 3;
  // The agent's own bounds on a caller before it offers its half of the
  // code exchange: the time to its first bytes, the time from its accept to
  // the end of its TLS handshake and to its offer, and how many such
  // callers are held and begin a handshake each second.
  std::chrono::milliseconds first_bytes{2000};
  std::chrono::milliseconds handshake{10'000};
  agent::daemon::AdmissionLimits admission = {};
  // From a caller's offer to the end of its ceremony, as the agent's join
  // responder allows.
  std::chrono::milliseconds ceremony{30'000};
};

// Where this machine's own agent would answer if it were running: its
// browser channel on loopback, whatever port the pairing listens on.
struct AgentProbe {
  std::string address = "127.0.0.1";
  std::uint16_t port = protocol::kBrowserPort;
  std::chrono::milliseconds timeout{300};
};

// A `peer add` target for `host`: the host alone at the default peer port,
// else "host:port", or "[host]:port" for an IPv6 address.
std::string display_peer_address(std::string_view host, std::uint16_t port);

// The comma-joined targets of the `peer add` line: every IPv4 address that
// is neither virtual nor loopback, in order; else `fallback_host` (the host
// name, or "<this-machine>"). The pairing listener takes IPv4 only, so an
// IPv6 address there would only be refused.
std::string peer_add_targets(const std::vector<protocol::NodeAddress>& addresses, std::string_view fallback_host,
                             std::uint16_t port);

// A listener on every IPv4 interface at `port`. A failure to bind is
// explained by whether this machine's agent answers `probe`, with the
// system's error beneath.
Result<boost::asio::ip::tcp::acceptor> bind_pairing_listener(boost::asio::io_context& io, std::uint16_t port,
                                                              const AgentProbe& probe = {});
Error explain_pair_bind_failure(Error bind_error, std::uint16_t port, const AgentProbe& probe = {});

// Accepts every connection on `listener` at once and hears out each caller
// side by side, through TLS and the ceremony as responder with `code`,
// until one pairs. An attempt of the code is spent only by a caller that
// offers its half of the code exchange; at most `limits.attempts` are under
// way or over at once, and further offers are let go. Each failed attempt
// is reported on `err` with its caller's address while attempts remain:
// "  a connection from {address} did not pair ({}); still waiting ({} of {}
// attempts used)"; "{n} connections failed to pair; the code is spent. …"
// over the last failure once they are used up, and "nobody paired within
// {} seconds" when the deadline passes first (abandoning whoever is still
// being heard). What offered no exchange is no attempt and nothing is said
// of it: a caller over the budget of new handshakes, silent past its
// first-bytes deadline or gone without a word, one whose TLS handshake
// failed or did not complete in time, one crowded out by newer callers (the
// bounds of `limits`, the agent's own), and one that traded hellos and then
// hung up or sent no pairing message (a running agent's poll of a machine
// it pins). `listener` must outlive the wait.
boost::asio::awaitable<Result<agent::pairing::PairingOutcome>> wait_for_pairing(
    agent::identity::Identity self, agent::pins::PinStore store,
    boost::asio::ip::tcp::acceptor& listener, std::string code, protocol::DisplayName name, std::FILE* err,
    PairLimits limits = {});

Status agent_pair(const core::Context& ctx, const AgentPairArgs& args);

// The command with its input, limits and probe given: what the handler runs
// with standard input and the fixed values.
Status agent_pair_with(const core::Context& ctx, const AgentPairArgs& args, std::FILE* in, const PairLimits& limits,
                       const AgentProbe& probe);

}  // namespace nimbrel::cli
