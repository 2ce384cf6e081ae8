/*
 * Opens an authenticated connection to an already paired machine and trades the first frames on
 * it. A dial picks up cached TLS settings, connects, shakes hands and checks the identity the
 * certificate carries, and only then hands the link over. The hello exchange works on an open
 * stream, sending this machine's introduction and returning the other's. The digest of paired
 * machines is built separately, from the pin store and the reports at hand, in the form an
 * introduction's vouched list takes.
 */
#include "nimbrelctl-agent/peer/link.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"

namespace nimbrel::agent::peer {

using fleet::socket_text;

SelfIntro SelfIntro::make(const core::Environment& env, bool can_launch, std::string accelerator) {
  SelfIntro intro;
  intro.name = discovery::local_display_name(env).str();
  intro.accelerator = std::move(accelerator);
  intro.os = std::string(discovery::local_os());
  intro.version_max = kPeerProtocolMax;
  intro.can_launch = can_launch;
  return intro;
}

// Callable on an expiring intro only, and moves it out: chain it on make, or use std::move on a
// named one.
SelfIntro SelfIntro::with_vouched(std::vector<protocol::VouchedPeer> peers) && {
  vouched = std::move(peers);
  return std::move(*this);
}

// The stream is built from `*tls`, so the pointer must be non-null and set first; holding a share
// keeps the context alive as long as the link.
Link::Link(std::shared_ptr<asio::ssl::context> settings, const asio::any_io_executor& executor)
    : tls(std::move(settings)), stream(executor, *tls) {}

namespace {

// Building a dialler's TLS settings costs a certificate, its signature and
// OpenSSL's own set-up of a context: more than the handshake they serve,
// and the poll dials every paired machine every few seconds. One set is
// kept per caller key, pin store and expected machine. Nothing the pins say
// is kept with it: the verifier reads the pin store at every handshake, so
// a pin removed or changed counts at the next dial all the same.
Result<std::shared_ptr<asio::ssl::context>> dialler_settings(const identity::Identity& identity,
                                                              const pins::PinStore& pins,
                                                              const protocol::NodeId& expect) {
  using Key = std::tuple<std::string, std::string, std::string>;
  // A handful of paired machines at most; a bound all the same, since pin
  // stores and keys are the callers' to choose.
  constexpr std::size_t kMostKept = 256;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<asio::ssl::context>> kept;
  Key key{identity.public_key_hex(), pins.path().string(), expect.to_string()};
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  // Built with the lock released, so a slow build doesn't hold up other dials. Two first dials to
  // one machine may both get here; the one that finds the key already stored returns the stored
  // settings and drops its own.
  auto made = tls::client_config(identity, tls::PinnedPeerVerifier::pinned(pins, expect));
  if (!made) return fail(std::move(made.error()));
  auto settings = std::make_shared<asio::ssl::context>(std::move(*made));
  std::lock_guard lock(mu);
  // Drops everything rather than choosing a victim. Open links hold their own share of their
  // context, so they are unaffected; later dials just build again.
  if (kept.size() >= kMostKept) kept.clear();
  return kept.try_emplace(std::move(key), settings).first->second;
}

}  // namespace

namespace link {

// `identity` is a reference read once the coroutine runs, so it has to live until then. Each early
// return after the link is made destroys it, and its socket with it.
asio::awaitable<Result<std::unique_ptr<Link>>> dial(const identity::Identity& identity, pins::PinStore pins,
                                                    SocketAddress address, protocol::NodeId expect,
                                                    DialLimits limits) {
  auto settings = dialler_settings(identity, pins, expect);
  if (!settings) co_return fail(std::move(settings.error()));
  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_unique<Link>(std::move(*settings), executor);
  const std::string where = socket_text(address);

  asio::steady_timer connect_deadline(executor, limits.connect);
  auto connected = co_await before(
      connect_deadline, link->stream.next_layer().async_connect(address, asio::as_tuple(asio::use_awaitable)));
  if (!connected) co_return fail(fmt::format("{} did not answer within {}", where, duration_text(limits.connect)));
  if (auto [ec] = *connected; ec) co_return fail(stream_error(ec).context(fmt::format("connecting to {}", where)));
  // The handshake's last flight and the first frame go out back to back;
  // held back for an acknowledgement, each would wait out the other end's
  // delayed ack (40 ms on Linux) on every dial.
  boost::system::error_code ignored;
  link->stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);

  if (SSL_set_tlsext_host_name(link->stream.native_handle(), std::string(kServerName).c_str()) != 1)
    co_return fail("building a server name");

  asio::steady_timer handshake_deadline(executor, limits.handshake);
  auto shaken = co_await before(handshake_deadline, tls::handshake(link->stream, asio::ssl::stream_base::client));
  // The outer empty value means the timer won; the inner status is the handshake's own result.
  if (!shaken) co_return fail(fmt::format("TLS handshake with {} timed out", where));
  if (!*shaken) co_return fail(std::move(shaken->error()).context("TLS handshake"));

  SSL* ssl = link->stream.native_handle();
  // On the client side OpenSSL puts the other end's own certificate first in this chain, so index
  // 0 is the one to identify.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (!SSL_get0_peer_certificate(ssl) || !chain || sk_X509_num(chain) == 0)
    co_return fail(fmt::format("{} sent no certificate", where));
  auto presented = tls::peer_identity(*sk_X509_value(chain, 0));
  if (!presented) co_return fail(std::move(presented.error()));
  // The settings were made for `expect` as well; this compares the id in the certificate this very
  // connection presented, and the message names both ids.
  if (presented->id != expect)
    co_return fail(fmt::format("reached {} at {}, expected {}", presented->id.to_string(), where, expect.to_string()));
  co_return link;
}

// Writes before it reads, so two ends running this at once don't wait for each other's hello.
// `wait` bounds the read alone: its timer starts after the write has finished.
asio::awaitable<Result<PeerHello>> exchange_hello(SocketAddress address, PeerStream& stream, const SelfIntro& intro,
                                                  std::vector<protocol::NodeAddress> addresses,
                                                  std::chrono::milliseconds wait) {
  const PeerFrame ours{PeerFrame::Hello{
      .version = kPeerProtocol,
      .name = intro.name,
      .can_launch = intro.can_launch,
      .accelerator = intro.accelerator,
      .os = intro.os,
      .addresses = std::move(addresses),
      .version_max = intro.version_max,
      .vouched = intro.vouched,
  }};
  if (auto sent = co_await write_frame(stream, ours); !sent) co_return fail(std::move(sent.error()));

  const std::string where = socket_text(address);
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  auto frame = co_await before(deadline, read_frame(stream));
  if (!frame) co_return fail(fmt::format("{} did not introduce itself", where));
  if (!*frame) co_return fail(std::move(frame->error()));
  auto* hello = (*frame)->get_if<PeerFrame::Hello>();
  if (!hello) co_return fail(fmt::format("expected a hello from {}, got {}", where, (*frame)->debug_text()));
  // Only an exact match passes; `version_max` is handed to the caller and plays no part here.
  if (hello->version != kPeerProtocol)
    co_return fail(fmt::format("this node speaks peer protocol {}, {} speaks {}", kPeerProtocol, hello->name,
                               hello->version));
  co_return PeerHello{
      .name = hello->name,
      .accelerator = hello->accelerator,
      .os = hello->os,
      .addresses = hello->addresses,
      .vouched = hello->vouched,
      .version_max = hello->version_max,
      .can_launch = hello->can_launch,
  };
}

// Walks the pins, not the reports, so a report from a machine that isn't pinned never enters the
// digest, while a pinned one without a report is still listed as unreachable.
Result<std::vector<protocol::VouchedPeer>> fleet_digest(const pins::PinStore& pins, const fleet::LocalFleet& fleet) {
  auto pinned = pins.load();
  if (!pinned) return fail(std::move(pinned.error()));
  const auto reports = fleet.reports().snapshot();
  const auto now = fleet.clock().now();
  std::vector<protocol::VouchedPeer> digest;
  for (const auto& [id, pin] : *pinned) {
    // Tested before adding, so the digest holds at most kMaxDigest entries; pins later in the
    // iteration are left out silently.
    if (digest.size() == kMaxDigest) break;
    protocol::VouchedPeer peer;
    peer.node = id;
    auto it = reports.find(id);
    if (it == reports.end()) {
      peer.name = pin.name;
      peer.link = protocol::LinkClass::Unverified;
      peer.reachable = false;
    } else {
      const auto& [report, arrived] = it->second;
      peer.name = protocol::DisplayName(report.name);
      peer.can_launch = report.can_launch;
      peer.accelerator = report.accelerator;
      peer.os = report.os;
      peer.addresses = report.addresses;
      peer.link = report.link;
      peer.reachable = true;
      peer.vitals = report.vitals;
      if (report.vitals) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - arrived).count();
        // Clamped before the unsigned cast: if the clock reads 3 s earlier than `arrived`, the age
        // becomes 0 and not a huge number.
        peer.vitals_age_s = static_cast<std::uint64_t>(std::max<decltype(age)>(age, 0));
      }
    }
    digest.push_back(std::move(peer));
  }
  return digest;
}

}  // namespace link
}  // namespace nimbrel::agent::peer
