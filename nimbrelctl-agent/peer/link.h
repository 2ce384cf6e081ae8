#pragma once
// How every conversation with another agent begins: dial it over TCP and
// TLS 1.3, insisting on one expected, pinned node at the other end; then
// each side introduces itself with a hello. Also what this node says about
// itself in that hello, and the list of paired machines it vouches for.
//
// Nothing here retries or prints; every failure comes back with its chain
// of causes, and a link that failed is closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/vouch.h"

namespace nimbrel::agent::fleet {
class LocalFleet;
}

namespace nimbrel::agent::peer {

namespace asio = boost::asio;
using SocketAddress = asio::ip::tcp::endpoint;
using PeerStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The one peer protocol version a hello carries and accepts, and the
// highest this build speaks.
inline constexpr std::uint32_t kPeerProtocol = 1;
inline constexpr std::uint32_t kPeerProtocolMax = 2;
// The most machines one hello vouches for.
inline constexpr std::size_t kMaxDigest = 64;
// The name a dialler asks for. It names no host, and no side looks at it:
// who answered is decided by the certificate's key alone.
inline constexpr std::string_view kServerName = "peer.nimbrelctl.invalid";

// What this node says about itself in a hello.
struct SelfIntro {
  std::string name;
  std::string accelerator;  // may be empty
  std::string os;
  std::optional<std::vector<protocol::VouchedPeer>> vouched;  // none unless set
  std::optional<std::uint32_t> version_max;
  bool can_launch = false;

  // The host name (else "nimbrel-node") as a display name, this platform's
  // label, the highest protocol this build speaks, nothing vouched for.
  static SelfIntro make(const core::Environment& env, bool can_launch, std::string accelerator);
  // The same with `vouched` set; an empty list is sent as an empty array,
  // which a receiver reads as "vouches for nobody", unlike none.
  SelfIntro with_vouched(std::vector<protocol::VouchedPeer> peers) &&;

  bool operator==(const SelfIntro&) const = default;
};

// The other side's hello, its version checked and dropped.
struct PeerHello {
  std::string name;  // as announced, not cleaned
  std::string accelerator;
  std::string os;
  std::vector<protocol::NodeAddress> addresses;
  std::optional<std::vector<protocol::VouchedPeer>> vouched;
  std::optional<std::uint32_t> version_max;  // none when the peer left it out
  bool can_launch = false;

  bool operator==(const PeerHello&) const = default;
};

// A dialled link: the TLS settings it was made with (shared with other
// links that dial the same machine as the same caller) and the stream over
// them. Dropping it closes the connection.
struct Link {
  Link(std::shared_ptr<asio::ssl::context> settings, const asio::any_io_executor& executor);
  std::shared_ptr<asio::ssl::context> tls;
  PeerStream stream;
};

namespace link {

// Each step of a dial waits this long at most.
struct DialLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds handshake{5000};
};
// How long the peer has to answer a hello, from the end of ours.
inline constexpr std::chrono::milliseconds kHelloWait{5000};

// A TLS link to the node `expect` at `address`, authenticated by its pin.
// Failures: the TLS configuration's, unchanged; "connecting to {address}"
// over the operating system's error; "{address} did not answer within 5s";
// "building a server name"; "TLS handshake" over the handshake's failure
// (the pinned verifier's refusals among them); "TLS handshake with
// {address} timed out"; "{address} sent no certificate"; "reached {id} at
// {address}, expected {id}". The two deadlines are plain messages: nothing
// is known to have failed to answer.
asio::awaitable<Result<std::unique_ptr<Link>>> dial(const identity::Identity& identity, pins::PinStore pins,
                                                    SocketAddress address, protocol::NodeId expect,
                                                    DialLimits limits = {});

// Sends this node's hello (version 1, `intro`, `addresses`), then reads the
// peer's. Failures: the frame transport's, unchanged; "{address} did not
// introduce itself"; "expected a hello from {address}, got {frame}"; "this
// node speaks peer protocol 1, {name} speaks {version}". `address` is only
// for messages.
asio::awaitable<Result<PeerHello>> exchange_hello(SocketAddress address, PeerStream& stream, const SelfIntro& intro,
                                                  std::vector<protocol::NodeAddress> addresses,
                                                  std::chrono::milliseconds wait = kHelloWait);

// The first 64 pinned machines in id order, as this node can vouch for
// them: what each said in its last report, or only its pin when there is
// none. The pin store's error when it cannot be read.
Result<std::vector<protocol::VouchedPeer>> fleet_digest(const pins::PinStore& pins, const fleet::LocalFleet& fleet);

}  // namespace link

}  // namespace nimbrel::agent::peer
