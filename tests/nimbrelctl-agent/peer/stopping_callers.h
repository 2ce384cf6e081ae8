#pragma once
// Callers of a pairing responder (`agent pair`, the agent's join responder)
// that stop, each at its own step: what a scanner, a replayed greeting, a
// stalled client or a running agent's poll does. All but the last stop
// short of the code exchange, and have put no guess at the code.
#include <cstdint>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/hex.h"

namespace nimbrel::agent::peer::testing {

enum class Stops {
  InTls,         // one byte of a TLS record, then gone: the handshake fails
  AfterTls,      // says nothing once TLS is up, until the responder lets go
  AfterHello,    // trades hellos and hangs up, as a running agent's poll does
  AtOtherFrame,  // then a well-formed frame that is no pairing message
  AtGarbage,     // then a frame that does not decode
  AfterOffer,    // offers its half of the code exchange, then says nothing more
};

// Connects to `at` as `who` (its pins are only the pairing verifier's),
// goes as far as `stops` says, and hangs up.
inline boost::asio::awaitable<void> call_and_stop(boost::asio::ip::tcp::endpoint at, const identity::Identity& who,
                                                  pins::PinStore pins, Stops stops) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  if (stops == Stops::InTls) {
    asio::ip::tcp::socket s(executor);
    if (auto [ec] = co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable)); ec) co_return;
    const std::uint8_t handshake_record = 0x16;
    (void)co_await asio::async_write(s, asio::buffer(&handshake_record, 1), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto config = tls::client_config(who, tls::PinnedPeerVerifier::pairing(std::move(pins)));
  if (!config) co_return;
  asio::ssl::stream<asio::ip::tcp::socket> stream(executor, *config);
  if (auto [ec] = co_await stream.next_layer().async_connect(at, asio::as_tuple(asio::use_awaitable)); ec) co_return;
  if (!co_await tls::handshake(stream, asio::ssl::stream_base::client)) co_return;
  if (stops == Stops::AfterTls) {
    (void)co_await read_frame(stream);  // the end of the stream, once the responder lets go
    co_return;
  }
  const PeerFrame hello{pair::ceremony_hello(protocol::DisplayName("caller"))};
  if (!co_await write_frame(stream, hello) || !co_await read_frame(stream)) co_return;
  if (stops == Stops::AtOtherFrame) {
    const PeerFrame other{PeerFrame::IsRankAlive{"nimbrel-qwen"}};
    (void)co_await write_frame(stream, other);
    (void)co_await read_frame(stream);
  }
  if (stops == Stops::AtGarbage) {
    const std::uint8_t bytes[] = {0, 0, 0, 2, '{', ']'};
    (void)co_await transport::write_all(stream, std::span<const std::uint8_t>(bytes));
    (void)co_await read_frame(stream);
  }
  if (stops == Stops::AfterOffer) {
    auto them = tls::connected_peer(stream.native_handle());
    auto binding = pairing::binding_from_client(stream.native_handle());
    if (!them || !binding) co_return;
    auto started = pairing::Exchange::start("12345678", who.node_id(), them->id, *binding);
    const PeerFrame offer{PeerFrame::PairStart{core::to_hex(started.message)}};
    (void)co_await write_frame(stream, offer);
    for (;;) {
      auto heard = co_await read_frame(stream);  // its answer, then the end once the responder gives up
      if (!heard) break;
    }
  }
}

}  // namespace nimbrel::agent::peer::testing
