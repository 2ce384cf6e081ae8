// The pairing ceremony over a real TLS 1.3 connection on loopback: one side
// runs the ceremony under test, the other is a scripted peer that plays the
// protocol honestly until it sends one chosen frame instead, then records
// whatever else arrives.
#include "nimbrelctl-agent/peer/pair.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-core/hex.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::peer::pair {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using pairing::PairingOutcome;
using protocol::DisplayName;
using Stream = asio::ssl::stream<tcp::socket>;

// Both sides use this code unless a case says otherwise. It has the 8 digits the ceremony insists
// on.
constexpr std::string_view kCode = "31415926";

// Two ends of one TLS connection on loopback, each with its own node key,
// neither trusting the other yet (the pairing verifiers).
class TlsPair : public ::testing::Test {
 protected:
  // A fresh connection for each case.
  void connect() {
    // An io_context that ran out of work or was stopped by an earlier case returns from its run
    // calls at once until it is restarted.
    io_.restart();
    auto client_tls = tls::client_config(client_id_, tls::PinnedPeerVerifier::pairing(store_));
    auto server_tls = tls::server_config(server_id_, tls::PinnedPeerVerifier::pairing(store_));
    ASSERT_TRUE(client_tls && server_tls);
    // The contexts are kept in members because the streams built from them outlive this call.
    client_tls_.emplace(std::move(*client_tls));
    server_tls_.emplace(std::move(*server_tls));
    client_.emplace(io_, *client_tls_);
    // The acceptor listens as soon as it is constructed, so it does not matter which of the two
    // coroutines below runs first. Port 0 takes any free port, which the client reads back from
    // `local_endpoint`.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    bool client_ok = false, server_ok = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // The server's stream can only be made here, because it takes over the accepted socket.
          server_.emplace(std::move(socket), *server_tls_);
          server_ok = (co_await tls::handshake(*server_, asio::ssl::stream_base::server)).has_value();
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await client_->next_layer().async_connect(acceptor.local_endpoint(),
                                                                   asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          client_ok = (co_await tls::handshake(*client_, asio::ssl::stream_base::client)).has_value();
        },
        asio::detached);
    // Returns as soon as both handshakes have ended, or after 10 s. The flags then tell a
    // completed connection from one that failed or stalled.
    io_.run_for(10s);
    ASSERT_TRUE(client_ok && server_ok);
    // Each end works out the binding from its own TLS session. They must agree, because both sides
    // feed this value into the pairing exchange, and a difference would make honest ceremonies
    // fail.
    auto client_binding = pairing::binding_from_client(client_->native_handle());
    auto server_binding = pairing::binding_from_server(server_->native_handle());
    ASSERT_TRUE(client_binding && server_binding);
    ASSERT_EQ(*client_binding, *server_binding);
    binding_ = *client_binding;
  }

  // The initiator is always the TLS client and the responder the TLS server. `id_of` follows the
  // same mapping, so a role picks a matching stream and key.
  Stream& stream_of(PairingRole role) { return role == PairingRole::Initiator ? *client_ : *server_; }
  const identity::Identity& id_of(PairingRole role) const {
    return role == PairingRole::Initiator ? client_id_ : server_id_;
  }
  static PairingRole other(PairingRole role) {
    return role == PairingRole::Initiator ? PairingRole::Responder : PairingRole::Initiator;
  }

  // Runs both coroutines to their end (within a time limit) and closes each
  // side's socket when its coroutine is done, as the ceremony's callers do.
  void run(asio::awaitable<void> a, PairingRole a_role, asio::awaitable<void> b) {
    int done = 0;
    // Closing the socket ends the other side's pending read. Without it a scripted peer that is
    // draining would wait for frames that never come. An exception is dropped here, and shows up
    // as a result that was never set.
    asio::co_spawn(io_, std::move(a), [this, a_role, &done](std::exception_ptr) {
      boost::system::error_code ignored;
      stream_of(a_role).next_layer().close(ignored);
      ++done;
    });
    asio::co_spawn(io_, std::move(b), [this, a_role, &done](std::exception_ptr) {
      boost::system::error_code ignored;
      stream_of(other(a_role)).next_layer().close(ignored);
      ++done;
    });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Runs one handler at a time, so that the loop stops as soon as both coroutines are done. Each
    // wait is cut at 100 ms to look at the overall limit again, and the restart is needed because
    // a context that ran out of work stays stopped.
    while (done < 2 && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.run_one_for(100ms);
    }
  }

  nimbrel::testing::TempDir dir_;
  // Must stay below `dir_`, whose path it is built from: members are initialised in the order of
  // their declaration.
  pins::PinStore store_{nimbrel::testing::real_files(), dir_.path()};
  asio::io_context io_;
  identity::Identity client_id_ = identity::Identity::generate();
  identity::Identity server_id_ = identity::Identity::generate();
  std::optional<asio::ssl::context> client_tls_, server_tls_;
  // Declared after `io_` and the contexts, so the streams are destroyed first, while the
  // io_context their sockets belong to still exists.
  std::optional<Stream> client_, server_;
  pairing::Binding binding_{};
};

// The peer's side, played by hand. Honest, except that at exchange `step`
// (0 hello, 1 SPAKE2 message, 2 MAC, 3 acceptance) it sends `instead` and
// from then on only listens.
struct Script {
  // Empty means honest to the end. When it is set, `instead` must be set too, since `trade_step`
  // dereferences it without a check.
  std::optional<int> step;
  std::optional<PeerFrame> instead;
  // The scripted peer's own code. `Case` holds the other side's, so the two can differ.
  std::string code{kCode};
  bool answer_with_start = false;  // an initiator that sends pair_answer, or a responder pair_start
};

// This peer deviates at no step. It computes everything correctly from its own code, so a wrong
// one shows only when the MACs are compared.
Script honest_with_code(std::string code) {
  Script s;
  s.code = std::move(code);
  return s;
}

Script honest_with_the_other_tag() {
  Script s;
  s.answer_with_start = true;
  return s;
}

struct Heard {
  std::vector<PeerFrame> frames;  // what the side under test sent, in order
  // Set only after all four exchanges and the MAC check have succeeded, so an early end leaves it
  // empty.
  std::optional<PairingOutcome> outcome;  // what an honest peer ends with
};

// Plays the four exchanges in order through `trade_step`, giving it the honest frame each time,
// and checks the other side's MAC as a real peer would. However it ends early, it goes on to
// drain, so that `heard` also shows what the side under test sends after the deviation. `stream`,
// `self` and `heard` are references and must outlive the coroutine.
asio::awaitable<void> scripted_peer(PairingRole role, Stream& stream, const identity::Identity& self,
                                    protocol::NodeId them, pairing::Binding binding, Script script, Heard& heard) {
  // A TLS stream that reported its end once does not report it again.
  bool ended = false;
  auto drain = [&]() -> asio::awaitable<void> {
    // Stops when a read fails, which happens at the latest when the other side's socket is closed,
    // or after 8 frames, so a side that keeps sending cannot hold the test up.
    for (int i = 0; i < 8 && !ended; ++i) {
      auto frame = co_await read_frame(stream);
      if (!frame) co_return;
      heard.frames.push_back(std::move(*frame));
    }
  };
  // One exchange in this role's order; false when the ceremony is over for
  // this peer (it deviated, or the other side went away).
  auto trade_step = [&](int step, const PeerFrame& honest) -> asio::awaitable<std::optional<PeerFrame>> {
    const PeerFrame& mine = script.step == step ? *script.instead : honest;
    // A responder reads before it sends, an initiator sends before it reads. This decides what has
    // been heard at a deviation. A responder that deviates at step 1 has already recorded the
    // other side's pairing message; an initiator that does so has recorded only the hello.
    if (role == PairingRole::Responder) {
      auto received = co_await read_frame(stream);
      ended = !received;
      if (!received) co_return std::nullopt;
      heard.frames.push_back(*received);
      (void)co_await write_frame(stream, mine);
      // The wrong frame has been sent, so the honest part is over, although a valid frame was
      // received. The empty result sends the caller to `drain`.
      if (script.step == step) co_return std::nullopt;
      co_return std::move(*received);
    }
    (void)co_await write_frame(stream, mine);
    if (script.step == step) co_return std::nullopt;
    auto received = co_await read_frame(stream);
    // Remembers a failed read so that `drain` does not read this stream again.
    ended = !received;
    if (!received) co_return std::nullopt;
    heard.frames.push_back(*received);
    co_return std::move(*received);
  };

  // Starts from the product's own ceremony hello, so only the fields changed below differ from
  // what a real node sends.
  PeerFrame::Hello hello = ceremony_hello(DisplayName("scripted peer"));
  hello.version_max = 5;  // a higher maximum than ours is no reason to refuse
  // An unfamiliar system name must not stop the ceremony either.
  hello.os = "Plan 9";
  // Frames are named before they go into a co_await: g++ 12 destroys a
  // braced temporary there twice.
  const PeerFrame greeting{hello};
  auto got = co_await trade_step(0, greeting);
  if (!got) co_return co_await drain();

  // Both ids and the connection's binding go in beside the code. `finish` later turns the other
  // side's message into a confirmation, which holds this side's MAC and checks theirs.
  auto started = pairing::Exchange::start(script.code, self.node_id(), them, binding);
  const std::string message = core::to_hex(started.message);
  // An honest initiator gives true and sends pair_start; an honest responder gives false and sends
  // pair_answer. With `answer_with_start` set, both results flip: for an initiator, true != true
  // is false, so it sends pair_answer.
  const bool start_tag = (role == PairingRole::Initiator) != script.answer_with_start;
  const PeerFrame offer =
      start_tag ? PeerFrame{PeerFrame::PairStart{message}} : PeerFrame{PeerFrame::PairAnswer{message}};
  got = co_await trade_step(1, offer);
  if (!got) co_return co_await drain();
  // Takes the message under either tag, so the script can also face a side that labels its message
  // the other way.
  const auto* theirs = std::get_if<PeerFrame::PairStart>(&got->value);
  const auto* answer = std::get_if<PeerFrame::PairAnswer>(&got->value);
  auto bytes = core::from_hex(theirs ? theirs->message : answer ? answer->message : "");
  if (!bytes) co_return co_await drain();
  auto confirmation = started.exchange.finish(*bytes);
  if (!confirmation) co_return co_await drain();

  const PeerFrame proof{PeerFrame::PairConfirm{core::to_hex(confirmation->mine())}};
  got = co_await trade_step(2, proof);
  if (!got) co_return co_await drain();
  const auto* mac = std::get_if<PeerFrame::PairConfirm>(&got->value);
  auto mac_bytes = core::from_hex(mac ? mac->mac : "");
  // This peer's own MAC is already out when it checks the one it received. With different codes
  // both sides therefore find the mismatch for themselves, and each may send a refusal.
  if (!mac_bytes || !confirmation->verify(*mac_bytes)) {
    const PeerFrame refusal{PeerFrame::PairRefused{"key confirmation failed"}};
    (void)co_await write_frame(stream, refusal);
    co_return co_await drain();
  }

  const PeerFrame accepted{PeerFrame::PairAccepted{self.public_key_hex()}};
  // The acceptance goes out only after the MAC was verified, so a peer with the wrong code never
  // gets this far.
  got = co_await trade_step(3, accepted);
  if (!got) co_return co_await drain();
  // The two strings stay empty because the test compares only the verification words from this
  // outcome.
  heard.outcome = PairingOutcome{"", "", confirmation->verification_words(), them};
  co_return co_await drain();
}

// A ceremony hello with another protocol version. Given 1 it is valid in itself, which lets a test
// send it at the wrong step.
PeerFrame hello_of(std::uint32_t version, std::string_view name) {
  PeerFrame::Hello hello = ceremony_hello(DisplayName(name));
  hello.version = version;
  return PeerFrame{hello};
}

// Reduces frames to their tags, so that a whole conversation can be compared with a short list.
std::vector<std::string> tags(const std::vector<PeerFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.emplace_back(f.tag());
  return out;
}

struct Case {
  const char* name;
  PairingRole under_test;
  // What the other side does, in the role opposite to `under_test`.
  Script script;
  std::string code{kCode};            // the side under test's
  std::string failure;                // empty: the ceremony succeeds
  std::vector<std::string> sent;      // the frames the side under test sent
};

TEST_F(TlsPair, EveryStepRefusesWhatDoesNotBelongThere) {
  const std::string other_key = identity::Identity::generate().public_key_hex();
  const PeerFrame second_hello = hello_of(1, "again");
  // The parentheses matter: they give 32 and 31 bytes of value 7, where braces would give a vector
  // of two elements. Both encode to valid hexadecimal, so only their length can be refused.
  const std::vector<std::uint8_t> short_message(32, 7), short_mac(31, 7);
  // What an initiator has sent when the ceremony stops at each stage. `all` does not imply
  // success: an initiator sends its acceptance before it reads the other's, so a bad acceptance
  // still finds all four frames sent.
  const std::vector<std::string> through_hello = {"hello"}, through_message = {"hello", "pair_start"},
                                 through_mac = {"hello", "pair_start", "pair_confirm"},
                                 refused_mac = {"hello", "pair_start", "pair_confirm", "pair_refused"},
                                 all = {"hello", "pair_start", "pair_confirm", "pair_accepted"};
  const auto I = PairingRole::Initiator;
  const auto R = PairingRole::Responder;
  // A number that opens a script is the exchange at which the peer deviates, followed by the frame
  // it sends there. The seven-digit code has to fail before even the hello goes out, hence its
  // empty list. The refusal with terminal sequences must come out as "not today, sorry", with the
  // escapes and the text direction character gone.
  const std::vector<Case> cases = {
      {"a complete ceremony", I, {}, std::string(kCode), "", all},
      {"a responder hears pair_answer where pair_start belongs", R, honest_with_the_other_tag(), std::string(kCode),
       "", {"hello", "pair_answer", "pair_confirm", "pair_accepted"}},
      {"a code of seven digits sends nothing", I, {}, "3141592", "a pairing code is 8 digits", {}},
      {"no hello first", I, {0, PeerFrame{PeerFrame::PairStart{"00"}}}, std::string(kCode),
       "expected a hello, got PairStart { message: \"00\" }", through_hello},
      {"a hello of version 2", I, {0, hello_of(2, "future")},
       std::string(kCode), "this node speaks peer protocol 1, the other speaks 2", through_hello},
      {"a MAC where the pairing message belongs", I, {1, PeerFrame{PeerFrame::PairConfirm{"00"}}},
       std::string(kCode), "expected a pairing message, got PairConfirm { mac: \"00\" }", through_message},
      {"a responder answers no offer of an exchange with its own", R, {1, PeerFrame{PeerFrame::PairConfirm{"00"}}},
       std::string(kCode), "expected a pairing message, got PairConfirm { mac: \"00\" }", through_hello},
      {"a pairing message that is not hexadecimal", I, {1, PeerFrame{PeerFrame::PairAnswer{"zz"}}},
       std::string(kCode), "peer sent a malformed pairing message", through_message},
      {"a pairing message of 32 bytes", I, {1, PeerFrame{PeerFrame::PairAnswer{core::to_hex(short_message)}}},
       std::string(kCode), "pairing message was malformed: wrong length", through_message},
      {"a refusal full of terminal sequences", I,
       {1, PeerFrame{PeerFrame::PairRefused{"\x1b[31mnot \x1b]0;pwned\x07today\u202e, sorry"}}}, std::string(kCode),
       "the other node refused: not today, sorry", through_message},
      {"a hello where the MAC belongs", I, {2, second_hello}, std::string(kCode),
       "expected key confirmation, got " + second_hello.debug_text(), through_mac},
      {"a MAC that is not hexadecimal is answered with a refusal", I,
       {2, PeerFrame{PeerFrame::PairConfirm{"not hex at all"}}}, std::string(kCode),
       std::string(pairing::kConfirmationFailed), refused_mac},
      {"a MAC of 31 bytes is answered with a refusal", I, {2, PeerFrame{PeerFrame::PairConfirm{core::to_hex(short_mac)}}},
       std::string(kCode), std::string(pairing::kConfirmationFailed), refused_mac},
      {"a wrong code fails at the MAC and accepts nothing", I, honest_with_code("27182818"), std::string(kCode),
       std::string(pairing::kConfirmationFailed), refused_mac},
      {"a refusal of our MAC", I, {2, PeerFrame{PeerFrame::PairRefused{"key confirmation failed"}}},
       std::string(kCode), "the other node refused: key confirmation failed", through_mac},
      {"no acceptance", I, {3, PeerFrame{PeerFrame::PairConfirm{"00"}}}, std::string(kCode),
       "expected an acceptance, got PairConfirm { mac: \"00\" }", all},
      {"another machine's valid key offered for pinning", I, {3, PeerFrame{PeerFrame::PairAccepted{other_key}}},
       std::string(kCode), "the key offered for pinning is not the key that authenticated: public key does not "
                           "match the fingerprint it claims",
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because `run` closes both sockets when it ends.
    connect();
    // A failed ASSERT inside `connect` returns only from `connect`, so the test has to stop itself
    // before it uses streams that may not exist.
    if (HasFatalFailure()) return;
    const PairingRole peer_role = other(c.under_test);
    // The outer optional tells whether the ceremony finished at all, the inner result how it
    // ended.
    std::optional<Result<PairingOutcome>> result;
    Heard heard;
    // The lambda needs a name that lives until `run` returns: the coroutine reaches its captures
    // through the closure object, and a temporary would be gone by the time it resumes.
    auto under_test = [&]() -> asio::awaitable<void> {
      result = co_await run_ceremony(c.under_test, stream_of(c.under_test), id_of(c.under_test), c.code,
                                     id_of(peer_role).node_id(), binding_, DisplayName("under test"));
    };
    run(under_test(), c.under_test,
        scripted_peer(peer_role, stream_of(peer_role), id_of(peer_role), id_of(c.under_test).node_id(), binding_,
                      c.script, heard));

    ASSERT_TRUE(result.has_value()) << "the ceremony did not finish";
    // Checked for failures too, since what was not sent matters as much: with a wrong code there
    // must be no pair_accepted.
    EXPECT_EQ(tags(heard.frames), c.sent);
    if (c.failure.empty()) {
      ASSERT_TRUE(*result) << result->error().joined(": ");
      ASSERT_TRUE(heard.outcome);
      // Each side worked out these words on its own, so equal words show that both ended with the
      // same exchange.
      EXPECT_EQ((*result)->verification, heard.outcome->verification);
      EXPECT_EQ((*result)->peer, id_of(peer_role).node_id());
      EXPECT_EQ((*result)->public_key, id_of(peer_role).public_key_hex());
      EXPECT_EQ((*result)->name, "scripted peer");
      const auto& greeting = std::get<PeerFrame::Hello>(heard.frames.front().value);
      // Compares the whole hello, so the test also fails if the ceremony starts to tell a peer not
      // yet paired about its accelerator, its addresses or the machines it vouches for.
      EXPECT_EQ(greeting, (PeerFrame::Hello{.version = 1,
                                            .name = "under test",
                                            .can_launch = true,
                                            .accelerator = "",
                                            .os = std::string(discovery::local_os()),
                                            .addresses = {},
                                            .version_max = 2,
                                            .vouched = std::nullopt}));
      const auto& accepted = std::get<PeerFrame::PairAccepted>(heard.frames.back().value);
      EXPECT_EQ(accepted.public_key, id_of(c.under_test).public_key_hex());
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().joined(": "), c.failure);
      // The malformed, short and wrong MACs all lead here, and the peer is told the same reason
      // for each.
      if (tags(heard.frames) == refused_mac) {
        EXPECT_EQ(heard.frames.back(), (PeerFrame{PeerFrame::PairRefused{"key confirmation failed"}}));
      }
    }
  }
}

// Both ends running the real ceremony: the same words on both, each
// knowing the other's id and key; with different codes both fail at the
// confirmation and neither learns a key.
TEST_F(TlsPair, BothSidesAgreeOrBothFail) {
  // The first round gives both sides the same code, the second gives the responder another one of
  // valid length, so that only the key confirmation can catch it.
  for (const std::string& responder_code : {std::string(kCode), std::string("27182818")}) {
    SCOPED_TRACE(responder_code);
    connect();
    if (HasFatalFailure()) return;
    std::optional<Result<PairingOutcome>> initiator, responder;
    // Named for the same reason as `under_test` above: both coroutines use its captures until
    // `run` returns. The code is taken by value and so lives in the coroutine itself.
    auto side = [&](PairingRole role, std::string code, std::optional<Result<PairingOutcome>>& out)
        -> asio::awaitable<void> {
      out = co_await run_ceremony(role, stream_of(role), id_of(role), code, id_of(other(role)).node_id(), binding_,
                                  DisplayName(role == PairingRole::Initiator ? "adder" : "added"));
    };
    run(side(PairingRole::Initiator, std::string(kCode), initiator), PairingRole::Initiator,
        side(PairingRole::Responder, responder_code, responder));
    ASSERT_TRUE(initiator && responder);
    if (responder_code == kCode) {
      ASSERT_TRUE(*initiator && *responder);
      EXPECT_EQ((*initiator)->verification, (*responder)->verification);
      EXPECT_EQ((*initiator)->verification.size(), 9u);
      // The expectations cross over: each side must hold the other's id, key and display name, not
      // its own.
      EXPECT_EQ((*initiator)->peer, server_id_.node_id());
      EXPECT_EQ((*responder)->peer, client_id_.node_id());
      EXPECT_EQ((*initiator)->public_key, server_id_.public_key_hex());
      EXPECT_EQ((*responder)->public_key, client_id_.public_key_hex());
      EXPECT_EQ((*initiator)->name, "added");
      EXPECT_EQ((*responder)->name, "adder");
    } else {
      // Neither side may succeed alone. Each checks the other's MAC, so both report the failed
      // confirmation and not just a connection that ended.
      ASSERT_FALSE(*initiator);
      ASSERT_FALSE(*responder);
      EXPECT_EQ(initiator->error().joined(": "), pairing::kConfirmationFailed);
      EXPECT_EQ(responder->error().joined(": "), pairing::kConfirmationFailed);
    }
  }
}

}  // namespace
}  // namespace nimbrel::agent::peer::pair
