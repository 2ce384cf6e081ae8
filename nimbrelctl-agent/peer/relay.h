#pragma once
// Carrying the website's requests to other machines. ControlDriver is the
// agent's ControlRelay: the fleet picks the route, and each request gets a
// fresh pinned link of its own, either to the target (a `control` frame) or
// to a paired machine that vouches for the target and passes it on (a
// `control_to` frame). The peer service uses the reply wait and the
// capability test as well when it passes a request on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/peer/wire.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/session/remote.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/msg/control.h"

namespace nimbrel::agent::fleet {
class Contacts;
class LocalFleet;
}

namespace nimbrel::agent::peer::control {

// How long a reply may take on each route: a relay first dials the target
// itself, which costs it up to 15 s of its own deadlines, and up to 10 s more
// for each of the target's addresses that does not answer before one does.
// An address that cannot be reached at all fails at once.
inline constexpr std::chrono::milliseconds kDirectWait{60'000};
inline constexpr std::chrono::milliseconds kRelayedWait{75'000};
// Frames read while waiting for a reply, the reply included. Vitals may come
// first; a peer that sends nothing else is not answering.
inline constexpr int kMaxReplyFrames = 8;

// Every wait of one request; tests shorten them.
struct Waits {
  link::DialLimits dial;
  std::chrono::milliseconds hello = link::kHelloWait;
  std::chrono::milliseconds direct = kDirectWait;
  std::chrono::milliseconds relayed = kRelayedWait;
};

// Whether the peer that sent `hello` understands control frames: a
// version_max above 1 (none counts as 1). Otherwise "{name} ({short})
// speaks peer protocol {v} and cannot carry control frames (this build
// speaks up to 2); upgrade it", naming the machine by `expected`.
Status ensure_control_capable(const PeerHello& hello, const protocol::NodeId& expected);

// The reply to the control frame just sent: one deadline `wait` for at most
// 8 frames, vitals skipped. Failures: "{address} kept sending vitals
// instead of answering the control request"; "expected a control reply
// from {address}, got {frame}"; "{address} did not answer the control
// request within {wait}"; the frame transport's, unchanged.
asio::awaitable<Result<protocol::msg::ControlRep>> await_reply(PeerStream& stream, const SocketAddress& address,
                                                               std::chrono::milliseconds wait);

// One request over a link of its own, closed when this returns, to the
// first of `addresses` where the dial reaches `expect`: exchange hellos
// (announcing no addresses), check that it carries control frames, send
// `request`, await the reply within `wait`. A failed dial moves on to the
// next address, since nothing was sent there; once a dial succeeds, that
// link's outcome is the answer, so a request is never carried out twice,
// and `contacts` notes where `expect` answered, for the next dial to try
// first. The failure names every address tried with its own failure, as
// "{address}: {chain}" joined by "; ".
asio::awaitable<Result<protocol::msg::ControlRep>> ask(const identity::Identity& identity, pins::PinStore pins,
                                                       std::vector<SocketAddress> addresses, protocol::NodeId expect,
                                                       const SelfIntro& intro, const PeerFrame& request,
                                                       const Waits& waits, std::chrono::milliseconds wait,
                                                       fleet::Contacts& contacts);

// The reply as it can go back in one control_reply frame of at most
// `limit` body bytes, which the asking side must refuse beyond. A reply
// that fits is returned as it is. A log is trimmed, oldest lines first, to
// the newest lines that fit, behind a first line that says how many older
// ones were left out. Any other reply too large becomes a refusal by `self`
// (not_routable) that names its size and the limit.
protocol::msg::ControlRep fit_reply(protocol::msg::ControlRep rep, const protocol::NodeId& self,
                                    std::size_t limit = kMaxFrameBytes);

class ControlDriver final : public session::ControlRelay {
 public:
  // `env` is the snapshot the host name fallback is read from.
  ControlDriver(pins::PinStore pins, identity::Identity identity, std::shared_ptr<const fleet::LocalFleet> fleet,
                std::uint16_t peer_port, core::Environment env, Waits waits = {});

  // The fleet's refusal as it came; a failure on a direct route as
  // not_routable "could not reach it directly: {tried}", on a relayed one as
  // relay_refused "could not ask {relay} to forward: {tried}", where {tried}
  // is the failure of `ask`, naming every address tried.
  asio::awaitable<session::RelayOutcome> control(protocol::NodeId node, protocol::msg::ControlReq req) const override;

 private:
  pins::PinStore pins_;
  identity::Identity identity_;
  std::shared_ptr<const fleet::LocalFleet> fleet_;
  std::uint16_t peer_port_;
  core::Environment env_;
  Waits waits_;
};

}  // namespace nimbrel::agent::peer::control
