#pragma once
// This machine's contact with the machines it paired with, two tasks of the
// running agent:
// - the peer listener binds the peer port on every interface, retrying
//   every 5 s while something else holds it, and gives each accepted
//   connection a task of its own on a strand of its own: the TLS handshake
//   within 10 s, then a pinned caller goes to the peer service for as long
//   as it likes, and any other caller (one the open join window let
//   through) to the join responder. A caller that is not a paired machine
//   begins a handshake only within a budget of them a second, from its
//   source and in all (greeting_budget.h); above it the connection is
//   closed at its accept. Connections that have not proved themselves are
//   bounded, the oldest silent one dropped to make room (admission.h); a
//   caller has 2 s to say its first bytes, and the TLS state of one is made
//   only once they arrive, so a silent connection costs little and is soon
//   gone. While it turns connections away, the listener says so once a
//   minute: how many, from how many addresses, and which addresses most;
//   it advises blocking them only when they are not all paired machines,
//   or machines unpaired here that still call, or come at a rate only a
//   flood reaches. A pinned caller whose pin has no
//   address yet (it paired through `agent pair` or a join code) is
//   remembered at the address it called from once its connection ends, so
//   that the poll reaches it too;
// - the peer poll dials every paired machine with an address every 5 s, one
//   after another, trying its addresses in the fleet's order
//   (fleet/dialing.h: where it last answered first, and where it last
//   called from before what it announced, which finds a machine that
//   moved), exchanges hellos, takes the vitals it volunteers and records
//   what it learned in the fleet, publishing the machine's new row. The
//   listener keeps places that no flood can take for the addresses where
//   the paired machines proved themselves, never for a beacon's word.
//
// Everything printed goes to the agent's log (standard error). A failure to
// bind disables only the peer channel; a failed poll clears that machine's
// report and says nothing, unless the machine refused this one's key, which
// is said once; addresses the poll or the listener could not
// record while another process held the pin store are said once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "nimbrelctl-agent/daemon/accepting_port.h"
#include "nimbrelctl-agent/daemon/admission.h"
#include "nimbrelctl-agent/daemon/join.h"
#include "nimbrelctl-agent/daemon/peer_serve.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/daemon/tasks.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/joining.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::daemon {

// The peer tasks' waits; tests shorten them.
struct PeerTiming {
  std::chrono::milliseconds bind_retry{5000};
  // From the accept to the end of the handshake (for a joiner, to its offer
  // of a code exchange), and to the caller's first bytes within that.
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds first_bytes{2000};
  SteadyClock::duration poll = std::chrono::seconds(5);
  std::chrono::milliseconds vitals_wait{500};
  peer::link::DialLimits dial = {};
  std::chrono::milliseconds hello = peer::link::kHelloWait;
  // How long a request another machine asks this one to pass on waits.
  std::chrono::milliseconds reply_wait{60'000};
  // Every interface; tests listen on loopback only.
  boost::asio::ip::address listen_on = boost::asio::ip::address_v4::any();
  // How often the listener says what it turned away, when it did.
  std::chrono::milliseconds turned_away_report{60'000};
};

// Failed accepts in a row wait 10 ms, then twice as long each time, at most
// a second, and only the first of a run is reported.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMost{1000};

  struct Step {
    bool report;  // the first failure since the start or the last success
    std::chrono::milliseconds wait;
    bool operator==(const Step&) const = default;
  };
  Step failed();
  void succeeded() { wait_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds wait_{0};
};

// The listener's line about the connections it closed before they proved
// themselves in the last `period`, with a line feed.
std::string turned_away_text(const Admission::Tally& tally, std::chrono::milliseconds period);

// What a failed bind of the peer port prints once, by the kind of error,
// then the retry line; every line ends in a line feed.
std::string bind_failure_text(std::uint16_t port, const boost::system::error_code& ec,
                              std::chrono::milliseconds retry);

// Says in the log, once, that the poll skipped recording a peer's address
// because another process held the pin store past the wait, and again only
// after a write got through: a holder that stays would otherwise fill the
// log with one line per peer every pass.
class SkippedPinWrites {
 public:
  explicit SkippedPinWrites(std::FILE* log) : log_(log) {}
  // What one attempt to record an address gave.
  void note(const Status& wrote);

 private:
  std::FILE* log_;
  std::atomic<bool> said_{false};
};

// What the poll says when a paired machine it reached at `at` refused this
// machine's key, with a line feed.
std::string refused_poll_text(const protocol::NodeId& node, std::string_view name, const peer::SocketAddress& at);

// Says in the log, once for each paired machine, that it refused this one at
// the poll: a machine that removed its pin of this one refuses every call,
// and a line at every poll would bury the rest of the log. Said again only
// after a poll of it went through.
class RefusedPolls {
 public:
  explicit RefusedPolls(std::FILE* log) : log_(log) {}
  // Whether `node`'s refusal is yet to be said; it is then taken as said.
  bool first(const protocol::NodeId& node);
  void say(const protocol::NodeId& node, std::string_view name, const peer::SocketAddress& at);
  // A poll of `node` went through.
  void accepted(const protocol::NodeId& node);

 private:
  std::FILE* log_;
  std::mutex mu_;
  std::set<protocol::NodeId> said_;
};

// What the listener and the poll use. The connections the listener serves
// take their own context (peer_serve.h), built beside this one.
struct PeerWork {
  pins::PinStore pins;
  std::string accelerator;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  FleetEvents events;
  std::shared_ptr<joining::JoinWindow> join_window;
  std::uint16_t port = protocol::kPeerPort;
  core::Environment env;
  // Answers unpinned callers while the join window is open; null drops them.
  std::shared_ptr<const JoinResponderContext> joins;
  // Set to the bound port once the listener accepts.
  std::shared_ptr<AcceptingPort> accepting = not_accepting();
  // Where the poll and the listener say that they skipped recording a
  // peer's address; without one they say nothing.
  std::shared_ptr<SkippedPinWrites> skipped_writes = nullptr;
  // Where the poll says that a paired machine refused this one; without
  // one it says nothing.
  std::shared_ptr<RefusedPolls> refused = nullptr;
  // The listener's bound on connections whose handshake has not completed,
  // told by the poll where the paired machines are.
  std::shared_ptr<Admission> admission = Admission::make();
};

// Where an accepted connection lives: an executor that runs one handler at
// a time.
using ConnectionHome = std::function<asio::any_io_executor()>;

// The listener: configures TLS ("peer channel disabled: {}" and the end of
// the task when it cannot), binds with retries, accepts for ever. Each
// connection goes to `home`, or, without one, to a strand of the
// listener's executor.
asio::awaitable<void> accept_peers(std::shared_ptr<const PeerWork> work, std::shared_ptr<const PeerServeContext> serve,
                                   std::FILE* log, PeerTiming timing, ConnectionHome home = {});

// One pass of the poll over every dialable peer, in order, after telling
// the listener where to keep places. The pin store is read and written
// through `blocking`; without `skipped` an address write that fails says
// nothing.
asio::awaitable<void> poll_pass(const PeerWork& work, const PeerTiming& timing, Blocking& blocking,
                                SkippedPinWrites* skipped = nullptr);

// Spawns the listener, whose pinned callers are served with `serve`, then
// the poll, on the runtime's workers; neither is awaited.
void spawn_peer_work(Runtime& runtime, PeerWork work, std::shared_ptr<const PeerServeContext> serve, std::FILE* log,
                     const PeerTiming& timing = {});

}  // namespace nimbrel::agent::daemon
