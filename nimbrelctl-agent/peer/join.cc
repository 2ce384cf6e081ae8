#include "nimbrelctl-agent/peer/join.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl-agent/peer/tls.h"

namespace nimbrel::agent::peer::join {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;
using pairing::PairingOutcome;

namespace {

// Everything after the connection is open: TLS without trusting the other
// side, who it is, the channel binding, the ceremony.
asio::awaitable<Result<PairingOutcome>> pair_over(Stream& stream, const identity::Identity& self,
                                                  std::string code, const protocol::DisplayName& name) {
  SSL* ssl = stream.native_handle();
  if (SSL_set_tlsext_host_name(ssl, std::string(kServerName).c_str()) != 1) {
    unsigned long reason = ERR_get_error();
    ERR_clear_error();
    const char* text = reason ? ERR_reason_error_string(reason) : nullptr;
    co_return fail(Error(text ? text : "the TLS library refused it").context("building a server name"));
  }
  if (auto shaken = co_await tls::handshake(stream, asio::ssl::stream_base::client); !shaken)
    co_return fail(std::move(shaken.error()).context("TLS handshake"));
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (!certificate) co_return fail("the other machine sent no certificate");
  auto peer = tls::peer_identity(*certificate);
  if (!peer) co_return fail(std::move(peer.error()));
  auto binding = pairing::binding_from_client(ssl);
  if (!binding) co_return fail(std::move(binding.error()));

  auto outcome = co_await pair::run_ceremony(pair::PairingRole::Initiator, stream, self, std::move(code), peer->id,
                                             *binding, name);
  if (!outcome) co_return fail(explain(std::move(outcome.error())));
  co_return outcome;
}

// How one connection ended: how the attempt would, and whether the other
// side took it and then closed or reset it before the TLS handshake was
// done. That machine is there but busy, most likely over its budget of
// handshakes for machines it has not paired with, and it never saw the
// code. One that let the connection hang is not among them: it already had
// its time.
struct Tried {
  Result<PairingOutcome> result;
  bool unheard = false;
};

// One connection: open it, then everything after, each within its limit.
asio::awaitable<Tried> try_once(asio::ssl::context& config, const SocketAddress& address,
                                const identity::Identity& self, const std::string& code,
                                const protocol::DisplayName& name, const Limits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string where = fleet::socket_text(address);
  Stream stream(executor, config);
  tcp::socket& socket = stream.next_layer();
  asio::steady_timer connect_deadline(executor, limits.connect);
  auto connected = co_await before(connect_deadline, socket.async_connect(address, asio::as_tuple(asio::use_awaitable)));
  // A plain message: a machine that lets a connection hang may be there, so
  // this is not a sign that nothing answered. One whose queue of
  // connections is full does exactly this, and the code was never shown.
  if (!connected)
    co_return Tried{fail(fmt::format("{} did not answer within {}", where, duration_text(limits.connect)),
                         ErrorKind::TurnedAway)};
  if (auto [ec] = *connected; ec) {
    Error failure = setup_error(ec);
    const bool unheard = failure.kind() == ErrorKind::TurnedAway;
    co_return Tried{fail(std::move(failure).context(fmt::format("connecting to {}", where))), unheard};
  }
  // The ceremony is a ping-pong of small frames, and this side writes its
  // first one right behind its last handshake flight: with Nagle's rule it
  // would wait for the other side's delayed acknowledgement, some 40 ms, at
  // every such turn. Failing to set it only costs that time.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  asio::steady_timer pairing_deadline(executor, limits.pairing);
  auto outcome = co_await before(pairing_deadline, pair_over(stream, self, code, name));
  if (!outcome)
    co_return Tried{fail(fmt::format("{} did not finish pairing within {}", where, duration_text(limits.pairing)))};
  const bool unheard = !*outcome && outcome->error().has_kind(ErrorKind::TurnedAway);
  co_return Tried{std::move(*outcome), unheard};
}

// The attempt itself, on a strand of its own, so that a time limit
// cancelling a step never races that step on a multi-threaded runtime.
// A machine that closes the connection unheard is dialled again a little
// later, until the pairing's limit has passed since the first try: under a
// flood it lets a caller through only now and then, and one that calls
// again soon after it was turned away is among the first it lets through.
// A try, once begun, has all its limits, so the last one is never cut short
// part-way through a pairing.
asio::awaitable<Result<PairingOutcome>> attempt_here(pins::PinStore pins, SocketAddress address,
                                                     identity::Identity self, std::string code,
                                                     protocol::DisplayName name, Limits limits) {
  auto config = tls::client_config(self, tls::PinnedPeerVerifier::pairing(std::move(pins)));
  if (!config) co_return fail(std::move(config.error()));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto give_up = asio::steady_timer::clock_type::now() + limits.pairing;
  for (unsigned tries = 1;; ++tries) {
    Tried tried = co_await try_once(*config, address, self, code, name, limits);
    if (!tried.unheard) co_return std::move(tried.result);
    if (asio::steady_timer::clock_type::now() + limits.try_again >= give_up)
      co_return fail(std::move(tried.result.error())
                         .context(fmt::format("{} closed all {} connections unheard within {}",
                                              fleet::socket_text(address), tries, duration_text(limits.pairing))));
    pause.expires_after(limits.try_again);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<PairingOutcome>> join_initiator(pins::PinStore pins, SocketAddress address,
                                                      identity::Identity self, std::string code,
                                                      protocol::DisplayName name, Limits limits) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, attempt_here(std::move(pins), address, std::move(self), std::move(code), std::move(name), limits),
      asio::use_awaitable);
}

Error explain(Error failure) {
  // What a refusal of this machine's certificate looks like once the TLS
  // 1.3 handshake has completed on this side: the refusal arrives at the
  // first frame read or written.
  static constexpr std::array<std::string_view, 5> kRefused{"HandshakeFailure", "Broken pipe", "CertificateUnknown",
                                                            "certificate", "connection closed"};
  const std::string text = failure.joined(": ");
  for (std::string_view needle : kRefused) {
    if (text.find(needle) != std::string::npos)
      return std::move(failure).context(
          "that machine is not accepting a new member right now.\n"
          "An invitation is good for one machine, once, and it expires. Mint a fresh one and run this again.");
  }
  return failure;
}

Joiner::Joiner(pins::PinStore pins, identity::Identity self, protocol::DisplayName name, Limits limits)
    : pins_(std::move(pins)), self_(std::move(self)), name_(std::move(name)), limits_(limits) {}

fleet::PairingHook::Attempt Joiner::attempt(const SocketAddress& address, std::string code) const {
  return join_initiator(pins_, address, self_, std::move(code), name_, limits_);
}

bool Joiner::nothing_answered(const Error& failure) const { return reach::never_reached(failure); }

}  // namespace nimbrel::agent::peer::join
