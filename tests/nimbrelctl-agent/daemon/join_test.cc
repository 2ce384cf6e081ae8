// The agent's answering side of a join against real joiners over loopback
// TLS: an agent-like listener admits unpinned callers only while the window
// is open and hands them to the responder.
#include "nimbrelctl-agent/daemon/join.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-agent/peer/pair.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "tests/nimbrelctl-agent/peer/stopping_callers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using pairing::PairingOutcome;
using protocol::DisplayName;
using nimbrel::testing::real_files;

// Passes a joiner's bytes through, and runs `before_acceptance` once, just
// before the joiner's acceptance leaves: the moment at which the other
// side's invitation can change under a running ceremony.
struct Hooked {
  peer::PeerStream& inner;
  std::function<void()> before_acceptance;

  using executor_type = peer::PeerStream::executor_type;
  executor_type get_executor() { return inner.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::string_view bytes(static_cast<const char*>(buffers.data()), buffers.size());
    if (before_acceptance && bytes.find("\"pair_accepted\"") != std::string_view::npos)
      std::exchange(before_acceptance, nullptr)();
    return inner.async_write_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner.async_read_some(buffers, std::forward<Token>(token));
  }
};

class Joining : public ::testing::Test {
 protected:
  Joining() {
    auto tls = peer::tls::server_config(
        agent_, peer::tls::PinnedPeerVerifier::while_joining(agent_pins_, [this] { return window_->is_open(); }));
    server_tls_.emplace(std::move(tls.value()));
    asio::co_spawn(io_, listen(), asio::detached);
  }

  ~Joining() override {
    if (log_) std::fclose(log_);
  }

  std::shared_ptr<const JoinResponderContext> context() {
    return std::make_shared<const JoinResponderContext>(JoinResponderContext{
        .window = window_,
        .pins = agent_pins_,
        .identity = agent_,
        .name = DisplayName("inviter"),
        .clock = clock_,
        .log = log_,
        .limit = limit_,
    });
  }

  // As the agent's listener does: each caller admitted, and given its
  // unproven deadline, before its handshake.
  asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await listener_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto unproven = Unproven::admit(*admission_, socket, handshake_);
      if (!unproven) continue;
      asio::co_spawn(
          io_,
          [this, socket = std::move(socket), unproven = std::move(*unproven)]() mutable -> asio::awaitable<void> {
            peer::PeerStream stream(std::move(socket), *server_tls_);
            auto shaken = co_await unproven.before(peer::tls::handshake(stream, asio::ssl::stream_base::server));
            if (shaken && *shaken) co_await join_responder(stream, unproven, context());
            ++served_;
          },
          asio::detached);
    }
  }

  // The whole join from the joining machine's side, as `agent install
  // --join` runs it.
  Result<PairingOutcome> join(std::string code) {
    return finish(peer::join::join_initiator(joiner_pins_, listener_.local_endpoint(), joiner_, std::move(code),
                                             DisplayName("joiner")));
  }

  // A joiner that does something to the agent's window right before its
  // acceptance leaves.
  Result<PairingOutcome> join_and_meanwhile(std::string code, std::function<void()> meanwhile) {
    auto config = peer::tls::client_config(joiner_, peer::tls::PinnedPeerVerifier::pairing(joiner_pins_));
    EXPECT_TRUE(config);
    return finish([&]() -> asio::awaitable<Result<PairingOutcome>> {
      peer::PeerStream stream(io_, *config);
      co_await stream.next_layer().async_connect(listener_.local_endpoint(), asio::use_awaitable);
      if (auto shaken = co_await peer::tls::handshake(stream, asio::ssl::stream_base::client); !shaken)
        co_return fail(std::move(shaken.error()));
      auto them = peer::tls::connected_peer(stream.native_handle());
      auto binding = pairing::binding_from_client(stream.native_handle());
      if (!them || !binding) co_return fail("no identity or binding");
      Hooked hooked{stream, std::move(meanwhile)};
      co_return co_await peer::pair::run_ceremony(peer::pair::PairingRole::Initiator, hooked, joiner_,
                                                  std::move(code), them->id, *binding, DisplayName("joiner"));
    }());
  }

  template <class T>
  T finish(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    // Also lets the responder finish printing after the joiner is done.
    const auto until = std::chrono::steady_clock::now() + 20s;
    const int served = served_;
    while ((!out || served_ == served) && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(50ms);
    }
    EXPECT_TRUE(out) << "the join did not end";
    return out ? std::move(*out) : T(fail("did not end"));
  }

  std::string log() {
    std::fflush(log_);
    std::string text;
    std::rewind(log_);
    for (int c; (c = std::fgetc(log_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  std::optional<pins::Pin> agent_pin_of_joiner() {
    auto all = agent_pins_.load();
    if (!all) return std::nullopt;
    auto it = all->find(joiner_.node_id());
    if (it == all->end()) return std::nullopt;
    return it->second;
  }

  nimbrel::testing::TempDir agent_dir_, joiner_dir_;
  pins::PinStore agent_pins_{real_files(), agent_dir_.path()}, joiner_pins_{real_files(), joiner_dir_.path()};
  identity::Identity agent_ = identity::Identity::generate();
  identity::Identity joiner_ = identity::Identity::generate();
  nimbrel::testing::FakeClock clock_{1'800'000'000};
  std::shared_ptr<joining::JoinWindow> window_ = std::make_shared<joining::JoinWindow>(clock_);
  std::FILE* log_ = std::tmpfile();
  std::chrono::milliseconds limit_ = 30s;
  std::chrono::milliseconds handshake_ = 10s;
  // Every caller here comes from one address, and is to be heard.
  std::shared_ptr<Admission> admission_ = Admission::make({.greetings = {.per_source = 1000, .total = 1000}});
  asio::io_context io_;
  tcp::acceptor listener_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<asio::ssl::context> server_tls_;
  int served_ = 0;
};

TEST_F(Joining, TheRightCodePinsTheJoinerWithTheGrantOfTheInvitation) {
  for (bool allow_control : {true, false}) {
    SCOPED_TRACE(allow_control);
    ASSERT_TRUE(agent_pins_.remove(joiner_.node_id()));
    auto code = window_->mint(allow_control);
    ASSERT_TRUE(code);
    auto joined = join(*code);
    ASSERT_TRUE(joined) << joined.error().joined(": ");
    EXPECT_EQ(joined->peer, agent_.node_id());
    EXPECT_EQ(joined->name, "inviter");

    auto pin = agent_pin_of_joiner();
    ASSERT_TRUE(pin);
    EXPECT_EQ(*pin, (pins::Pin{joiner_.node_id(), joiner_.public_key_hex(), DisplayName("joiner"), 1'800'000'000,
                               std::nullopt, allow_control}));
    EXPECT_FALSE(window_->is_open()) << "the invitation is used up";
    EXPECT_EQ(log(), fmt::format("paired with joiner ({}) \u2014 verification words: {}\n",
                                 joiner_.node_id().short_form(), joined->verification));
    std::fclose(log_);
    log_ = std::tmpfile();
  }
}

// Each wrong code is an attempt the inviting agent reports, with where it
// came from; the third spends the invitation.
TEST_F(Joining, AWrongCodeCostsAnAttemptAndIsReportedWithItsAddress) {
  auto code = window_->mint(false);
  ASSERT_TRUE(code);
  std::string wrong = *code;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  std::string said;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(window_->is_open());
    auto joined = join(wrong);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().joined(": "), pairing::kConfirmationFailed);
    said += fmt::format("join attempt {} of 3 from 127.0.0.1 ({}) failed: {}. {}\n", attempt,
                        joiner_.node_id().short_form(), pairing::kConfirmationFailed,
                        attempt < 3 ? "If that was not the machine you are adding, something at that address is "
                                      "trying the code."
                                    : "The join code is spent: mint a fresh one to add a machine.");
  }
  EXPECT_FALSE(window_->is_open()) << "three attempts spend the invitation";
  EXPECT_EQ(log(), said);
  EXPECT_FALSE(agent_pin_of_joiner());
}

// Whatever becomes of the invitation, or of the pin store, while a joiner
// completes the ceremony, the joiner is told: it pins nothing, and the two
// machines agree that they are not paired.
TEST_F(Joining, AJoinThatCannotBeHonouredIsRefusedBeforeTheJoinerTrustsAnything) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    bool store_broken = false;
    bool still_open = false;  // afterwards
  };
  const std::vector<Case> cases = {
      {"revoked", [this] { window_->revoke(); }},
      {"minted anew", [this] { ASSERT_TRUE(window_->mint(true)); }, false, true},
      {"used by another machine first",
       [this] {
         auto other = window_->begin_attempt();
         ASSERT_TRUE(other && window_->consume(other->invitation));
       }},
      {"an unwritable pin store", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fclose(log_);
    log_ = std::tmpfile();
    window_->revoke();
    fs::remove_all(agent_dir_.path() / "peers.json");
    if (c.store_broken) fs::create_directory(agent_dir_.path() / "peers.json");
    auto code = window_->mint(true);
    ASSERT_TRUE(code);

    auto joined = join_and_meanwhile(*code, c.meanwhile);
    ASSERT_FALSE(joined);
    const std::string line = c.store_broken ? log() : refusal_text(joiner_.node_id()) + "\n";
    EXPECT_EQ(log(), line);
    if (c.store_broken) {
      EXPECT_TRUE(line.starts_with(fmt::format("pairing with {} completed but could not be recorded: ",
                                               joiner_.node_id().short_form())))
          << line;
    }
    EXPECT_EQ(joined.error().joined(": "), "the other node refused: " + line.substr(0, line.size() - 1));
    EXPECT_FALSE(agent_pin_of_joiner());
    EXPECT_EQ(window_->is_open(), c.still_open);
    fs::remove_all(agent_dir_.path() / "peers.json");
  }
}

// Anyone may complete a TLS handshake while the window is open. Callers
// that stop before they offer a code exchange, however many, spend none of
// the invitation's attempts and are let go without a word, at the latest at
// their unproven deadline; the machine being added then joins.
TEST_F(Joining, CallersThatOfferNoExchangeSpendNothing) {
  handshake_ = 500ms;
  auto code = window_->mint(false);
  ASSERT_TRUE(code);
  const auto stranger = identity::Identity::generate();
  for (auto stops : {peer::testing::Stops::InTls, peer::testing::Stops::AfterTls, peer::testing::Stops::AfterHello,
                     peer::testing::Stops::AtOtherFrame, peer::testing::Stops::AtGarbage}) {
    SCOPED_TRACE(static_cast<int>(stops));
    for (int i = 0; i < 3; ++i)
      (void)finish([&]() -> asio::awaitable<Status> {
        co_await peer::testing::call_and_stop(listener_.local_endpoint(), stranger, joiner_pins_, stops);
        co_return Status{};
      }());
    EXPECT_TRUE(window_->is_open());
  }
  EXPECT_EQ(log(), "");
  auto joined = join(*code);
  ASSERT_TRUE(joined) << joined.error().joined(": ");
  EXPECT_TRUE(agent_pin_of_joiner());
}

}  // namespace
}  // namespace nimbrel::agent::daemon
