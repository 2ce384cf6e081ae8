// Dialling pinned peers over loopback, the hello exchange, what the
// failures say and whether they count as nothing having answered, and the
// digest of the machines a node vouches for.
#include "nimbrelctl-agent/peer/link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrelctl-agent/discovery/local.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"

namespace nimbrel::agent::peer {
namespace {

using namespace testing;
// The loopback machines' pairing, not the pairing ceremony's namespace.
using testing::pair;

std::string text(const SocketAddress& a) { return "127.0.0.1:" + std::to_string(a.port()); }

class Links : public ::testing::Test {
 protected:
  // The pins must go both ways: the dial checks the answering machine against a's pins, and the
  // listener admits callers by b's pins.
  Links() { pair(a, b); }

  Machine a{"a"}, b{"b"};
  asio::io_context io;
};

TEST_F(Links, ADialledPeerHearsThisNodesHelloAndAnswersWithItsOwn) {
  std::optional<PeerFrame> heard;
  Listener listener(io, b, [&](NodeId, PeerStream& s) -> asio::awaitable<void> {
    // The first frame is kept for the checks after the run. The answer goes out whether or not
    // that read succeeded.
    auto first = co_await read_frame(s);
    if (first) heard = *first;
    const PeerFrame answer = hello_frame("spark-b", std::nullopt);
    co_await write_frame(s, answer);
    // Reads until the caller goes. Returning right after the answer would destroy the stream while
    // the caller may still be using it.
    while (co_await read_frame(s)) {
    }
  });
  const auto intro = SelfIntro::make({}, true, "GB10").with_vouched({});
  std::optional<Result<PeerHello>> got;
  // A false result means the time limit passed, which `run` has already recorded as a test
  // failure, so returning is enough here and in the tests below.
  if (!run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await link::dial(a.identity, a.pins, listener.address(), b.id());
    if (!link) {
      got = fail(std::move(link.error()));
      co_return;
    }
    std::vector<protocol::NodeAddress> ours{Machine::loopback_address()};
    got = co_await link::exchange_hello(listener.address(), (*link)->stream, intro, std::move(ours));
  })) return;

  ASSERT_TRUE(got && *got) << got->error().joined();
  EXPECT_EQ((*got)->name, "spark-b");
  EXPECT_EQ((*got)->version_max, std::nullopt);  // left out, not taken as 1 here

  ASSERT_TRUE(heard && heard->is<PeerFrame::Hello>());
  const auto& hello = *heard->get_if<PeerFrame::Hello>();
  EXPECT_EQ(hello.version, 1u);
  // The expected name comes from the discovery helper and not from a literal, since it may differ
  // from one host to another.
  EXPECT_EQ(hello.name, discovery::local_display_name({}).str());
  EXPECT_EQ(hello.os, "Linux");
  EXPECT_EQ(hello.accelerator, "GB10");
  EXPECT_EQ(hello.version_max, 2u);
  EXPECT_EQ(hello.addresses, std::vector{Machine::loopback_address()});
  // An empty list travels as an empty array: "vouches for nobody".
  EXPECT_NE(heard->encode().find(R"("vouched":[])"), std::string::npos) << heard->encode();
}

// Accepts TCP connections and never says a word.
asio::awaitable<void> hold_open(tcp::acceptor& acceptor, std::vector<tcp::socket>& held) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The sockets must be kept: destroying one closes it, and the dialler would then see the
    // connection end instead of silence.
    held.push_back(std::move(socket));
  }
}

TEST_F(Links, DialFailuresSayWhatHappenedAndOnlyARefusalCountsAsNeverReached) {
  Machine stranger{"stranger"};
  // Pins stranger as well, so that the case where b answers in its place fails on the wrong id and
  // not on an unpinned one.
  pair(a, stranger);
  Listener b_listens(io, b, scripted({hello_frame()}));
  // Reads the hello, so that nothing unread turns its close into a reset.
  Listener hangs_up(io, b, [](NodeId, PeerStream& s) -> asio::awaitable<void> { (void)co_await read_frame(s); });
  tcp::acceptor silent(io, {kLoopback, 0});
  std::vector<tcp::socket> held;
  asio::co_spawn(io, hold_open(silent, held), asio::detached);
  SocketAddress closed_port;
  {
    // Port 0 lets the kernel pick a free port. The acceptor closes at the end of this block, which
    // leaves a port number where nothing listens and a connection is refused.
    tcp::acceptor gone(io, {kLoopback, 0});
    closed_port = gone.local_endpoint();
  }

  struct Case {
    std::string name;
    SocketAddress at;
    // The machine whose id the dial demands, which need not be the one listening at `at`.
    const Machine* expect;
    std::string failure;
    bool never_reached;
  };
  const SocketAddress quiet = silent.local_endpoint();
  const std::vector<Case> cases = {
      {"nothing listens", closed_port, &b,
       "connecting to " + text(closed_port) + ": Connection refused (os error 111)", true},
      {"another pinned node answers", b_listens.address(), &stranger,
       "TLS handshake: connected to " + b.id().to_string() + ", expected " + stranger.id().to_string(), false},
      {"no TLS handshake", quiet, &b, "TLS handshake with " + text(quiet) + " timed out", false},
      {"hangs up after the hello", hangs_up.address(), &b, "reading a peer frame length: early eof", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> failure;
    if (!run(io, [&]() -> asio::awaitable<void> {
      // The silent listener makes its case wait out the whole handshake limit, so 300 ms keeps the
      // test short.
      const link::DialLimits limits{.connect = 2s, .handshake = 300ms};
      auto link = co_await link::dial(a.identity, a.pins, c.at, c.expect->id(), limits);
      // A failure may come from the dial or from the hello exchange. The first three cases end
      // here; the peer that hangs up completes its handshake and fails only in the exchange below.
      if (!link) {
        failure = link.error();
        co_return;
      }
      const auto intro = SelfIntro::make({}, true, "");
      std::vector<protocol::NodeAddress> none;
      auto hello = co_await link::exchange_hello(c.at, (*link)->stream, intro, std::move(none), 2s);
      if (!hello) failure = hello.error();
    })) return;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->joined(), c.failure);
    EXPECT_EQ(reach::never_reached(*failure), c.never_reached);
  }
}

// A listener whose accept queue is full drops further connection requests
// unanswered, so the dial waits out its whole connect deadline: the
// product's, 5 s.
TEST_F(Links, AConnectionNobodyAcceptsFailsAfterFiveSecondsAndIsNoRefusal) {
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind({kLoopback, 0});
  // Asks for the smallest backlog. Nothing ever accepts from this socket, so connections that
  // complete stay in the queue and keep it full.
  full.listen(0);
  const SocketAddress at = full.local_endpoint();
  std::vector<int> fillers;
  bool hangs = false;
  // Opens connections until one gets no answer, for at most 16 tries. A connect that succeeds at
  // once, or becomes writable within 300 ms, found room in the queue, and the loop goes on.
  for (int i = 0; i < 16 && !hangs; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(at.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd p{fd, POLLOUT, 0};
    // `poll` returns 0 only when its time runs out, so this connection is still unanswered after
    // 300 ms and the queue is taken to be full.
    hangs = ::poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(hangs) << "the accept queue never filled";

  std::optional<Error> failure;
  const auto started = std::chrono::steady_clock::now();
  if (!run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await link::dial(a.identity, a.pins, at, b.id());
    if (!link) failure = link.error();
  })) return;
  const auto took = std::chrono::steady_clock::now() - started;
  // The fillers have to stay open until the dial has ended, because they are what occupies the
  // queue.
  for (int fd : fillers) ::close(fd);

  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->joined(), text(at) + " did not answer within 5s");
  EXPECT_FALSE(reach::never_reached(*failure));
  // Allows 100 ms of slack below the nominal 5 s, so 4.95 s passes, while a dial that gave up
  // early does not.
  EXPECT_GE(took, 4900ms);
}

// ---------------------------------------------------------------- the digest

class FleetDigest : public ::testing::Test {
 protected:
  // Only the first byte of the id is set, so ids sort by `first` and a test can tell from that
  // byte which pin it got.
  pins::Pin pin_at(std::uint8_t first, std::string name) {
    NodeId::Bytes bytes{};
    bytes[0] = first;
    pins::Pin p{NodeId(bytes), std::string(64, '0'), protocol::DisplayName(name), 1, std::nullopt, false};
    return p;
  }
  // The name carries outer spaces and a control byte on purpose: the digest has to turn it into
  // "reportedname".
  fleet::PeerReport report(const NodeId& id, std::optional<protocol::NodeVitals> vitals) {
    return fleet::PeerReport{.node = id,
                             .name = "  reported\x01name  ",
                             .accelerator = "GB10",
                             .os = "Linux",
                             .addresses = {Machine::loopback_address()},
                             .version_max = 2,
                             .can_launch = true,
                             .vitals = std::move(vitals),
                             .link = protocol::LinkClass::Ethernet};
  }

  Machine here{"here"};
};

TEST_F(FleetDigest, HoldsTheFirst64PinsInIdOrder) {
  pins::Pins many;
  // Saves 70 pins from the highest id to the lowest, so the order of insertion cannot pass for id
  // order. The first bytes run from 0 to 69 * 3 = 207, which still fits in a byte. The digest
  // keeps 0 to 189 and drops the six pins from 192 to 207.
  for (int i = 69; i >= 0; --i) {
    auto p = pin_at(static_cast<std::uint8_t>(i * 3), "p" + std::to_string(i));
    many.emplace(p.id, p);
  }
  ASSERT_TRUE(here.pins.save(many));
  auto digest = link::fleet_digest(here.pins, *here.fleet);
  ASSERT_TRUE(digest) << digest.error().joined();
  ASSERT_EQ(digest->size(), 64u);
  for (std::size_t i = 0; i < digest->size(); ++i) EXPECT_EQ((*digest)[i].node.bytes()[0], i * 3) << i;
}

TEST_F(FleetDigest, DescribesReportedPinsByTheirReportAndTheOthersByTheirPin) {
  auto silent = pin_at(1, "silent one");
  auto plain = pin_at(2, "plain");
  auto measured = pin_at(3, "measured");
  ASSERT_TRUE(here.pins.save({{silent.id, silent}, {plain.id, plain}, {measured.id, measured}}));
  // Records a report without vitals for one pin and, below, one with vitals for another. The pin
  // named "silent one" gets none, so the digest has only its pin to go by.
  here.fleet->reports().record(report(plain.id, std::nullopt));
  protocol::NodeVitals v;
  v.agent_uptime_s = 99;
  here.fleet->reports().record(report(measured.id, v));
  // Ages the reports by 7.5 s on the fake clock. The digest gives whole seconds rounded down, so
  // the age expected below is 7 and not 8.
  here.clock.advance(7500ms);

  auto digest = link::fleet_digest(here.pins, *here.fleet);
  ASSERT_TRUE(digest) << digest.error().joined();
  ASSERT_EQ(digest->size(), 3u);

  // Only the node and the name are set. Comparing the whole struct therefore also checks that each
  // other field keeps its default for a peer not heard from.
  protocol::VouchedPeer unheard;
  unheard.node = silent.id;
  unheard.name = protocol::DisplayName("silent one");
  EXPECT_EQ((*digest)[0], unheard);

  const auto& seen = (*digest)[1];
  EXPECT_EQ(seen.name.str(), "reportedname");  // cleaned as every display name
  EXPECT_TRUE(seen.reachable);
  EXPECT_TRUE(seen.can_launch);
  EXPECT_EQ(seen.link, protocol::LinkClass::Ethernet);
  EXPECT_EQ(seen.addresses, std::vector{Machine::loopback_address()});
  EXPECT_EQ(seen.vitals, std::nullopt);
  // The report is as old as the measured one, but without vitals there is nothing for an age to
  // describe.
  EXPECT_EQ(seen.vitals_age_s, std::nullopt);

  EXPECT_EQ((*digest)[2].vitals, v);
  EXPECT_EQ((*digest)[2].vitals_age_s, 7u);
}

TEST_F(FleetDigest, IsThePinStoresErrorWhenItCannotBeRead) {
  // Breaks the store's file on disk. The digest has to fail with the store's own error, since an
  // empty list would read as a node that vouches for nobody.
  here.dir.write("peers.json", "{ not json");
  auto digest = link::fleet_digest(here.pins, *here.fleet);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "parsing " + here.pins.path().string());
}

}  // namespace
}  // namespace nimbrel::agent::peer
