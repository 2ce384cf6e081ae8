#pragma once
// The answering side of a peer link: what this agent does for a paired
// machine that dialled it. After the two hellos, the caller sends request
// frames one at a time and gets one answer each: the rank frames of a
// multi-node launch for every paired caller, control requests for this
// machine or for another one it has paired with only for a caller granted
// control here.
//
// Nothing is printed: refusals travel back in answer frames, and every
// other failure ends the connection without a word. The pin store is looked
// at again for every request frame (and read again whenever the file has
// changed), so a machine unpaired while its link is open loses it at its
// next request.
//
// The rank service's calls and local control's answers block on docker,
// device tools or the disk, so they run on the blocking pool while the
// connection's task waits. The vitals sample blocks on them too, but the
// hello never waits for it: a docker that hangs must not cut this machine
// off. The hello is followed by the shared reading when it is fresh, else by
// the last one taken (if any), and by a fresh one whenever it comes, between
// two answers or while the caller is silent. That wait holds no pool thread
// (fleet/vitals_wait.h): one measurement serves every connection that
// wants it, and a connection whose caller left ends at once.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::fleet {
class LocalFleet;
}

namespace nimbrel::agent::daemon {

namespace asio = boost::asio;

// What a node without a rank service answers to every rank request.
inline constexpr std::string_view kNoRanks = "multi-node launches are not available on this machine yet";

// Shared by every served connection, read-only.
struct PeerServeContext {
  pins::PinStore pins;
  // How long a request passed on to another machine waits for its answer.
  std::chrono::milliseconds reply_wait{60'000};
  identity::Identity identity;
  std::shared_ptr<const fleet::LocalFleet> fleet;
  // Null on a node that takes no part in multi-node launches.
  std::shared_ptr<cluster::RankService> ranks;
  // The peer side's own local control (its registry set, launcher and
  // telemetry are not the browser sessions').
  control::LocalControl local_control;
  std::uint16_t peer_port = protocol::kPeerPort;
  core::Environment env;  // for this node's host name in its hello
  // Takes the blocking work; never null, and outlives every connection.
  Blocking* blocking = nullptr;
  // The deadlines of the dial that passes a request on.
  peer::link::DialLimits dial = {};
  std::chrono::milliseconds hello_wait = peer::link::kHelloWait;
  // Where a failure that escapes a vitals measurement started for a
  // connection is said; the agent's log.
  std::FILE* log = stderr;
};

// Serves `caller`, whose certificate proved its id and whose pin the
// listener found, until the connection ends. No read has a deadline: a
// caller may hold its link open as long as it likes.
asio::awaitable<void> peer_serve(protocol::NodeId caller, peer::PeerStream& stream,
                                 std::shared_ptr<const PeerServeContext> context);

// Why `caller` may not send control requests to `self`, or nothing when it
// may (its pin carries the controller grant). Reads the pin store.
std::optional<std::string> grant_of(const pins::PinStore& pins, const protocol::NodeId& caller,
                                    const protocol::NodeId& self);

}  // namespace nimbrel::agent::daemon
