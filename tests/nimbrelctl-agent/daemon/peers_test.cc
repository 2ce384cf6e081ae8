// The peer listener and the peer poll over loopback with real TLS: several
// agents in one program, each with its own state directory, key, pins and
// fleet. The poll against real listeners serving the real peer service,
// the listener's refusals and its bind retries, and the accept back-off.
#include "nimbrelctl-agent/daemon/peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/events.h"
#include "nimbrelctl-agent/fleet/routing.h"
#include "nimbrelctl-agent/peer/join.h"
#include "tests/nimbrelctl-agent/daemon/serving.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"
#include "tests/support/netns.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::daemon {
namespace {

using namespace std::chrono_literals;
using peer::testing::kLoopback;
using peer::testing::Machine;
using protocol::NodeId;
using protocol::msg::FleetEvent;
using protocol::msg::ServerMsg;

TEST(AcceptBackoffTest, DoublesFromTenToASecondAndReportsOncePerRun) {
  AcceptBackoff backoff;
  std::vector<AcceptBackoff::Step> steps;
  for (int i = 0; i < 5; ++i) steps.push_back(backoff.failed());
  EXPECT_EQ(steps, (std::vector<AcceptBackoff::Step>{
                       {true, 10ms}, {false, 20ms}, {false, 40ms}, {false, 80ms}, {false, 160ms}}));
  for (int i = 0; i < 5; ++i) backoff.failed();
  EXPECT_EQ(backoff.failed(), (AcceptBackoff::Step{false, 1000ms}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), (AcceptBackoff::Step{true, 10ms}));
}

TEST(BindFailureText, SaysWhyByTheKindOfError) {
  namespace errc = boost::system::errc;
  const std::string consequence =
      "other machines will not be able to reach this one, and this one cannot be added to a fleet";
  const std::string retry =
      "peer channel: retrying every 5s until it is free; this agent cannot accept peers until then\n";
  struct Case {
    errc::errc_t error;
    std::string text;
  };
  const Case cases[] = {
      {errc::permission_denied,
       "peer channel disabled: not allowed to bind 34334 (Permission denied (os error 13)) — " + consequence +
           ".\n\nA sandbox or a local policy is refusing the port, not another process: nothing here needs "
           "privileges, so this is the environment rather than the fleet.\n"},
      {errc::address_in_use,
       "peer channel disabled: 34334 is already in use — " + consequence +
           ".\n\nThe peer port is the same for every agent, so this is almost always another `nimbrelctl agent` "
           "already running here; `nimbrelctl agent status` will say. Stop that one, or leave it running and use "
           "it — two agents on one machine only ever gives you the one that got the port.\n"},
      {errc::address_not_available,
       "peer channel disabled: could not bind 34334: Cannot assign requested address (os error 99) — " +
           consequence + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bind_failure_text(34334, errc::make_error_code(c.error), 5000ms), c.text + retry);
}

// The line names the addresses most came from, and advises blocking them
// only when some are neither paired machines nor machines unpaired here, or
// when there are more than paired machines make on a link that fails them
// all. It blames the network only for what the network did.
TEST(TurnedAwayText, NamesTheAddressesAndBlamesOnlyStrangersOrAFlood) {
  const auto at = [](const char* a) { return asio::ip::make_address(a); };
  const std::string counts = " before they completed a handshake: silent, crowded out by newer ones, or refused; ";
  const std::string firewall =
      " If nothing at those addresses should be calling this port, find what is, or block it at the firewall.\n";
  const std::string lossy =
      " Those are paired machines: a link that loses packets, or was cut, ends their handshakes like this. If it goes "
      "on, check the network between them and this machine.\n";
  const std::string unpaired =
      " Machines unpaired here call until their own pin of this one is removed: remove it there (`nimbrelctl peer "
      "remove`), or pair them again.\n";
  struct Case {
    std::string what;
    Admission::Tally tally;
    std::string text;
  };
  const Case cases[] = {
      {"a machine unpaired here that still calls",
       {.closed = 11, .addresses = 1, .most = {{at("10.77.0.2"), 11, false, true}}},
       "closed 11 connections from 1 address in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (11, a machine unpaired here)." + unpaired},
      {"beside a paired machine's lost handshake",
       {.closed = 4, .addresses = 2, .most = {{at("10.77.0.2"), 3, false, true}, {at("10.77.0.3"), 1, true}}},
       "closed 4 connections from 2 addresses in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (3, a machine unpaired here), 10.77.0.3 (1, a paired machine)." +
           lossy.substr(0, lossy.size() - 1) + unpaired},
      {"beside a stranger",
       {.closed = 4, .addresses = 2, .most = {{at("10.77.0.2"), 3, false, true}, {at("10.0.0.9"), 1}}, .strangers = true},
       "closed 4 connections from 2 addresses in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (3, a machine unpaired here), 10.0.0.9 (1)." + firewall},
      {"paired machines that opened more at once than their places: no network to blame",
       {.closed = 3, .addresses = 1, .most = {{at("10.77.0.1"), 3, true}}, .crowded = 3},
       "closed 3 connections from 1 address in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.1 (3, a paired machine). Those are paired machines: 3 connections were "
           "crowded out by newer ones from the same machines, which opened more at once than this machine holds before "
           "they prove themselves.\n"},
      {"a paired machine's handshake lost to the network",
       {.closed = 1, .addresses = 1, .most = {{at("10.77.0.2"), 1, true}}},
       "closed 1 connection from 1 address in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (1, a paired machine)." + lossy},
      {"a stranger among them",
       {.closed = 3, .addresses = 2, .most = {{at("10.77.0.2"), 2, true}, {at("10.0.0.9"), 1, false}}, .strangers = true},
       "closed 3 connections from 2 addresses in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (2, a paired machine), 10.0.0.9 (1)." + firewall},
      {"paired machines at a rate only a flood reaches",
       {.closed = 121, .addresses = 1, .most = {{at("10.77.0.2"), 121, true}}},
       "closed 121 connections from 1 address in the last 60s" + counts +
           "0 unproven held now. From 10.77.0.2 (121, a paired machine)." + firewall},
      {"a flood, named by its busiest few, with what the budget refused",
       {.closed = 98765,
        .refused = 90000,
        .addresses = 12,
        .held = 128,
        .most = {{at("10.213.0.101"), 9000, false},
                 {at("10.213.0.102"), 8000, false},
                 {at("10.213.0.103"), 7000, false},
                 {at("10.213.0.104"), 6000, false},
                 {at("fd00::7"), 5000, false}},
        .strangers = true},
       "closed 98765 connections from 12 addresses in the last 60s" + counts +
           "90000 of them at once, over the budget of new handshakes for machines that are not paired; 128 unproven "
           "held now. From 10.213.0.101 (9000), 10.213.0.102 (8000), 10.213.0.103 (7000), 10.213.0.104 (6000), "
           "fd00::7 (5000) and 7 more addresses." + firewall},
      {"more addresses than the tally keeps",
       {.closed = 5000,
        .addresses = Admission::kTallyAddresses,
        .held = 128,
        .most = {{at("fd00::1"), 9, false}},
        .strangers = true},
       "closed 5000 connections from at least 1024 addresses in the last 60s" + counts +
           "128 unproven held now. From fd00::1 (9) and others." + firewall},
  };
  for (const Case& c : cases) EXPECT_EQ(turned_away_text(c.tally, 60'000ms), "peer listener: " + c.text) << c.what;
}

class StaticVitals final : public fleet::VitalsSource {
 public:
  protocol::NodeVitals vitals() const override {
    protocol::NodeVitals v;
    v.agent_uptime_s = 4242;
    return v;
  }
};

// One agent: a machine with the peer work's values, listening on loopback
// when asked.
struct Agent {
  explicit Agent(std::string name, std::shared_ptr<const fleet::VitalsSource> vitals = nullptr)
      : machine(std::move(name), std::move(vitals)) {}

  std::shared_ptr<const PeerWork> work(std::uint16_t port = 0, std::FILE* log = stderr) {
    return std::make_shared<const PeerWork>(PeerWork{
        .pins = machine.pins,
        .accelerator = "GB10",
        .fleet = machine.fleet,
        .identity = std::make_shared<const identity::Identity>(machine.identity),
        .events = events,
        .join_window = join_window,
        .port = port,
        .env = {},
        .joins = std::make_shared<const JoinResponderContext>(JoinResponderContext{
            .window = join_window,
            .pins = machine.pins,
            .identity = machine.identity,
            .name = protocol::DisplayName("listener"),
            .clock = machine.clock,
            .log = log,
            .limit = 1s}),
        .accepting = accepting,
        .admission = admission});
  }

  const NodeId& id() const { return machine.id(); }
  std::uint16_t port() const { return accepting->load(); }

  Machine machine;
  FleetEvents events = events::channel<ServerMsg>(events::kFleetEventCapacity);
  std::shared_ptr<joining::JoinWindow> join_window = std::make_shared<joining::JoinWindow>(machine.clock);
  std::shared_ptr<AcceptingPort> accepting = not_accepting();
  std::shared_ptr<Admission> admission = Admission::make();
};


class PeerWorkTest : public ::testing::Test {
 protected:
  ~PeerWorkTest() override {
    io.stop();
    std::fclose(log);
  }

  // Starts `agent`'s listener on loopback at `port` (0: any free one) and
  // waits until it accepts, unless `wait` is false.
  void listen(Agent& agent, std::uint16_t port = 0, bool wait = true) {
    auto work = agent.work(port, log);
    auto serving =
        nimbrel::testing::serving_context(work->pins, *work->identity, work->fleet, nullptr, pool, timing, work->port);
    asio::co_spawn(io, accept_peers(work, std::move(serving), log, timing), asio::detached);
    if (wait) until([&] { return agent.port() != 0; });
  }

  // Runs the loop until `done` or 5 s.
  void until(const std::function<bool()>& done) {
    peer::testing::run(io, [&]() { return peer::testing::until(done); });
  }

  asio::io_context io;
  nimbrel::agent::BlockingPool pool{2};
  std::FILE* log = std::tmpfile();
  PeerTiming timing{.bind_retry = 100ms,
                    .handshake = 300ms,
                    .poll = 5s,
                    .vitals_wait = 500ms,
                    .dial = {.connect = 2s, .handshake = 2s},
                    .hello = 2s,
                    .reply_wait = 2s,
                    .listen_on = kLoopback};
};

// A port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {kLoopback, 0});
  return held.local_endpoint().port();
}

TEST_F(PeerWorkTest, PollRecordsWhatServingPeersSaidAndClearsThoseThatDidNotAnswer) {
  Agent a("a"), b("b", std::make_shared<StaticVitals>()), d("d"), gone("gone"), named("named"), vouched("vouched");
  peer::testing::pair(a.machine, b.machine);
  peer::testing::pair(a.machine, d.machine);
  b.machine.pin(vouched.machine);                        // what b vouches for
  a.machine.pin(b.machine, false, std::string("127.0.0.9"));  // a stale address, replaced once b answers
  a.machine.pin(gone.machine);
  a.machine.pin(named.machine, false, std::string("b.example"));  // no IP address: passed over
  listen(b);
  listen(d);

  // b's and gone's sightings name their ports; d has none and is dialled at
  // the peer port.
  a.machine.fleet->observe(discovery::Beacon{protocol::DisplayName("b"), {kLoopback}, "", b.id(), b.port(), true});
  a.machine.fleet->observe(
      discovery::Beacon{protocol::DisplayName("gone"), {kLoopback}, "", gone.id(), closed_port(), true});
  a.machine.fleet->reports().record(peer::testing::report_of(gone.machine));
  auto rx = a.events.subscribe(io.get_executor());

  auto work = a.work(d.port());
  peer::testing::run(io, [&]() { return poll_pass(*work, timing, pool); });

  const auto reports = a.machine.fleet->reports().snapshot();
  EXPECT_FALSE(reports.contains(gone.id()));
  EXPECT_FALSE(reports.contains(named.id()));
  ASSERT_TRUE(reports.contains(b.id()));
  const fleet::PeerReport& of_b = reports.at(b.id()).report;
  EXPECT_EQ(of_b.name, peer::SelfIntro::make({}, true, "").name);
  EXPECT_EQ(of_b.version_max, peer::kPeerProtocolMax);
  EXPECT_EQ(of_b.link, protocol::LinkClass::Loopback);
  EXPECT_EQ(of_b.addresses, std::vector<protocol::NodeAddress>{Machine::loopback_address()});
  ASSERT_TRUE(of_b.vitals);
  EXPECT_EQ(of_b.vitals->agent_uptime_s, 4242u);
  ASSERT_TRUE(reports.contains(d.id()));
  EXPECT_FALSE(reports.at(d.id()).report.vitals);  // none within 500 ms, still recorded

  auto vouch = fleet::Routes(*a.machine.fleet).vouch_entry(vouched.id());
  ASSERT_TRUE(vouch);
  EXPECT_EQ(vouch->voucher, b.id());
  EXPECT_EQ(a.machine.pins.load()->at(b.id()).last_address, std::optional<std::string>("127.0.0.1"));

  std::vector<NodeId> changed;
  for (;;) {
    auto got = rx.try_recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    if (!msg) break;
    const auto& event = std::get<ServerMsg::FleetEvent>(msg->value).event;
    changed.push_back(std::get<FleetEvent::NodeChanged>(event.value).node.id);
  }
  std::vector<NodeId> answered{b.id(), d.id()};
  std::sort(answered.begin(), answered.end());  // the poll goes in pin order
  EXPECT_EQ(changed, answered);
  EXPECT_EQ(nimbrel::testing::read_back(log), fmt::format("peer channel on 127.0.0.1:{}\npeer channel on 127.0.0.1:{}\n", b.port(),
                                       d.port()));
}

// b paired with a and c through `agent pair`, which leaves b's pins of them
// without an address, so b's own poll would never dial them; their calls
// tell b where they are. A call over loopback would only lead b back to
// itself. Then a moves: b's pin still names where a was, and b's poll finds
// a where it last called from.
TEST_F(PeerWorkTest, ACallerIsDialledWhereItCalledFromButNeverBackHere) {
  auto why_not = nimbrel::testing::run_in_private_network([&] {
    const auto here = asio::ip::make_address(nimbrel::testing::kPrivateIpv4);
    Agent a("a"), b("b"), c("c");
    b.machine.pin(a.machine, false, std::nullopt);
    b.machine.pin(c.machine, false, std::nullopt);
    a.machine.pin(b.machine, false, here.to_string());
    c.machine.pin(b.machine, false, std::string("127.0.0.1"));
    timing.listen_on = asio::ip::address_v4::any();
    listen(b);
    timing.listen_on = here;
    listen(a);
    auto poll = [&](Agent& from, Agent& to) {
      auto work = from.work(to.port());
      peer::testing::run(io, [&]() { return poll_pass(*work, timing, pool); });
      return from.machine.fleet->reports().snapshot().contains(to.id());
    };
    auto pinned_address = [&](const Agent& of) { return b.machine.pins.load()->at(of.id()).last_address; };

    ASSERT_TRUE(poll(c, b));
    ASSERT_TRUE(b.machine.fleet->contacts().contact(c.id()));
    EXPECT_EQ(b.machine.fleet->contacts().contact(c.id())->called_from, std::nullopt);
    EXPECT_EQ(pinned_address(c), std::nullopt);
    EXPECT_TRUE(b.machine.fleet->dialable_peers(a.port())->empty());

    ASSERT_TRUE(poll(a, b));
    until([&] { return pinned_address(a).has_value(); });
    EXPECT_EQ(pinned_address(a), here.to_string());
    EXPECT_EQ(b.machine.fleet->contacts().contact(a.id())->called_from, here);

    b.machine.pin(a.machine, false, std::string("127.0.0.9"));  // where a was: nothing answers there now
    ASSERT_TRUE(poll(b, a));
    EXPECT_EQ(pinned_address(a), here.to_string());
    EXPECT_EQ(b.machine.fleet->contacts().contact(a.id())->answered, peer::SocketAddress(here, a.port()));
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

// Anyone on the network can send a beacon with a paired machine's id and
// its own address. The listener's places for paired machines stay where
// the machine proved itself; the beacon's sender competes in the open.
TEST_F(PeerWorkTest, PlacesForAPairedMachineStayWhereItProvedItselfWhateverABeaconSays) {
  Agent a("a"), b("b");
  peer::testing::pair(a.machine, b.machine);
  listen(b);
  const auto forger = asio::ip::make_address("127.0.0.66");
  a.machine.fleet->observe(discovery::Beacon{protocol::DisplayName("b"), {forger}, "", b.id(), b.port(), true});
  auto work = a.work(b.port());
  peer::testing::run(io, [&]() { return poll_pass(*work, timing, pool); });
  ASSERT_TRUE(a.machine.fleet->reports().snapshot().contains(b.id()));

  // One paired address holds at most paired_each unproven connections of
  // its own; any other, up to per_source among the rest.
  const std::size_t each = AdmissionLimits{}.paired_each;
  auto held_of = [&](const asio::ip::address& from) {
    std::vector<Admission::Ticket> tickets;
    for (std::size_t i = 0; i <= each; ++i) tickets.push_back(a.admission->admit(from, [] {}));
    return a.admission->held_from(from);
  };
  EXPECT_EQ(held_of(kLoopback), each);
  EXPECT_EQ(held_of(forger), each + 1);
}

// Each side of a poll that completed has heard from the other: a head
// whose questions cannot reach a machine may still hear from it this way.
TEST_F(PeerWorkTest, APollIsContactBothWaysAndAFailedOneIsNone) {
  Agent a("a"), b("b"), gone("gone");
  peer::testing::pair(a.machine, b.machine);
  a.machine.pin(gone.machine);
  listen(b);
  a.machine.fleet->observe(discovery::Beacon{protocol::DisplayName("b"), {kLoopback}, "", b.id(), b.port(), true});
  a.machine.fleet->observe(
      discovery::Beacon{protocol::DisplayName("gone"), {kLoopback}, "", gone.id(), closed_port(), true});
  EXPECT_FALSE(a.machine.fleet->contacts().last(b.id()));

  auto work = a.work();
  peer::testing::run(io, [&]() { return poll_pass(*work, timing, pool); });
  EXPECT_EQ(a.machine.fleet->contacts().last(b.id()), a.machine.clock.now());
  EXPECT_EQ(b.machine.fleet->contacts().last(a.id()), b.machine.clock.now());
  EXPECT_FALSE(a.machine.fleet->contacts().last(gone.id()));
}

TEST_F(PeerWorkTest, ListenerRefusesUnpinnedCallersAndDropsSilentOnesWithoutAWord) {
  Agent b("b"), stranger("stranger");
  stranger.machine.pin(b.machine);
  listen(b);
  const peer::SocketAddress at(kLoopback, b.port());

  // TLS 1.3 lets the client finish first: the listener's refusal of its
  // certificate reaches it as its first read fails.
  std::optional<Error> refused;
  std::optional<boost::system::error_code> silent_end;
  peer::testing::run(io, [&]() -> asio::awaitable<void> {
    auto dialled = co_await peer::link::dial(stranger.machine.identity, stranger.machine.pins, at, b.id(),
                                             {.connect = 2s, .handshake = 2s});
    if (!dialled) {
      refused = dialled.error();
    } else {
      auto hello = co_await peer::link::exchange_hello(at, (*dialled)->stream, peer::SelfIntro::make({}, true, ""), {});
      if (!hello) refused = hello.error();
    }
    // A caller that never starts its handshake is cut off after 300 ms.
    asio::ip::tcp::socket quiet(co_await asio::this_coro::executor);
    co_await quiet.async_connect(at, asio::use_awaitable);
    char byte;
    auto [ec, n] = co_await asio::async_read(quiet, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    silent_end = ec;
  });
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->joined().find("alert"), std::string::npos) << refused->joined();
  ASSERT_TRUE(silent_end);
  EXPECT_EQ(*silent_end, asio::error::eof);
  EXPECT_EQ(nimbrel::testing::read_back(log), fmt::format("peer channel on 127.0.0.1:{}\n", b.port()));
}

// What a caller reads on a connection the listener ended: the end of the
// stream, at once.
asio::awaitable<boost::system::error_code> ended(asio::ip::tcp::socket& s) {
  char byte;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The connections closed before their handshake, as the listener's lines
// count them; every line must name `from`.
std::size_t reported_closed(const std::string& log, std::string_view from) {
  std::size_t sum = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t n = 0;
    if (std::sscanf(line.c_str(), "peer listener: closed %zu connection", &n) == 1) {
      EXPECT_GT(n, 0u) << line;
      EXPECT_NE(line.find(from), std::string::npos) << line;
      sum += n;
    }
  }
  return sum;
}

// A flood holds every place and opens a new connection the moment one is
// closed: the newcomer takes the place of the oldest silent one, so a
// paired machine's poll gets through while the flood never lets go, and
// the listener says what it closed.
TEST_F(PeerWorkTest, ListenerDropsTheOldestSilentConnectionsToLetNewCallersIn) {
  InlineBlocking pool;
  Agent a("a"), b("b");
  peer::testing::pair(a.machine, b.machine);
  // Only making room ends a silent connection here.
  timing.handshake = 60s;
  timing.first_bytes = 60s;
  timing.turned_away_report = 50ms;
  b.admission = Admission::make({.total = 4, .per_source = 2});
  listen(b);
  const asio::ip::tcp::endpoint at(kLoopback, b.port());
  a.machine.pin(b.machine, false, std::string("127.0.0.1"));
  auto a_work = a.work(b.port());

  std::vector<asio::ip::tcp::socket> held;
  std::vector<boost::system::error_code> crowded_out;
  bool served = false;
  peer::testing::run(io, [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto silent_from = [&](const char* source) -> asio::awaitable<void> {
      asio::ip::tcp::socket s(executor, {asio::ip::make_address(source), 0});
      co_await s.async_connect(at, asio::use_awaitable);
      held.push_back(std::move(s));
    };
    // One source's share, then a third from it ends its own first.
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2"}) co_await silent_from(source);
    crowded_out.push_back(co_await ended(held[0]));
    // The whole bound over two sources; the poll ends the oldest of all.
    for (const char* source : {"127.0.0.3", "127.0.0.3"}) co_await silent_from(source);
    co_await poll_pass(*a_work, timing, pool);
    served = a.machine.fleet->reports().snapshot().contains(b.id());
    crowded_out.push_back(co_await ended(held[1]));
    co_await peer::testing::until(
        [&] { return reported_closed(nimbrel::testing::read_back(log), " from 1 address in the last 50ms ") >= 2; });
  });
  EXPECT_TRUE(served);
  EXPECT_EQ(crowded_out, (std::vector<boost::system::error_code>{asio::error::eof, asio::error::eof}));
  EXPECT_EQ(b.admission->held(), 3u);  // the three newest silent ones; the poll counts no more
  const std::string logged = nimbrel::testing::read_back(log);
  EXPECT_EQ(reported_closed(logged, " from 1 address in the last 50ms "), 2u) << logged;
}

// A caller has a few seconds to say something, far less than the whole
// handshake gets.
TEST_F(PeerWorkTest, ACallerSilentPastItsFirstBytesDeadlineIsDropped) {
  Agent b("b");
  timing.handshake = 60s;
  timing.first_bytes = 200ms;
  listen(b);
  std::optional<boost::system::error_code> end;
  peer::testing::run(io, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket quiet(co_await asio::this_coro::executor);
    co_await quiet.async_connect({kLoopback, b.port()}, asio::use_awaitable);
    end = co_await ended(quiet);
  });
  EXPECT_EQ(end, std::optional<boost::system::error_code>(asio::error::eof));
}

// The poll tells the listener where the paired machines are, whether they
// answer or not: where it dials them, and every address they announced.
// Connections from there take places of their own.
TEST_F(PeerWorkTest, ThePollKeepsPlacesForWhereThePairedMachinesAre) {
  InlineBlocking pool;
  Agent a("a"), b("b"), silent("silent"), reported("reported");
  peer::testing::pair(a.machine, b.machine);
  listen(b);
  a.machine.pin(b.machine, false, std::string("127.0.0.1"));
  a.machine.pin(silent.machine, false, std::string("127.0.0.6"));  // nothing listens there
  a.machine.pin(reported.machine, false, std::nullopt);             // known by what it said only
  fleet::PeerReport announced = peer::testing::report_of(reported.machine);
  announced.addresses = {{"eth1", "::1", 128, protocol::LinkClass::Ethernet, std::nullopt, false}};
  a.machine.fleet->reports().record(announced);
  a.admission = Admission::make({.total = 1, .per_source = 1, .paired = 8, .paired_each = 1});
  auto a_work = a.work(b.port());
  peer::testing::run(io, [&]() { return poll_pass(*a_work, timing, pool); });
  ASSERT_TRUE(a.machine.fleet->reports().snapshot().contains(b.id()));

  struct Case {
    const char* from;
    bool crowds_out_a_stranger;
  };
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.0.0.6", false}, Case{"::1", false},
                        Case{"::ffff:127.0.0.6", false}, Case{"127.0.0.9", true}}) {
    bool dropped = false;
    auto stranger = a.admission->admit(asio::ip::make_address("10.1.1.1"), [&dropped] { dropped = true; });
    auto caller = a.admission->admit(asio::ip::make_address(c.from), [] {});
    EXPECT_EQ(dropped, c.crowds_out_a_stranger) << c.from;
  }
}

TEST_F(PeerWorkTest, AnUnpinnedCallerGetsTheJoinResponderWhileTheWindowIsOpen) {
  Agent b("b"), joiner("joiner");
  listen(b);
  auto code = b.join_window->mint(true);
  ASSERT_TRUE(code);
  const peer::join::Joiner hook(joiner.machine.pins, joiner.machine.identity, protocol::DisplayName("joiner"),
                                {.connect = 2s, .pairing = 5s});
  std::optional<Result<pairing::PairingOutcome>> joined;
  peer::testing::run(io, [&]() -> asio::awaitable<void> {
    joined = co_await hook.attempt(peer::SocketAddress(kLoopback, b.port()), *code);
  });
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << (*joined).error().joined();
  auto pins = b.machine.pins.load();
  ASSERT_TRUE(pins && pins->contains(joiner.id()));
  EXPECT_TRUE(pins->at(joiner.id()).controller);
  EXPECT_NE(nimbrel::testing::read_back(log).find("paired with joiner"), std::string::npos) << nimbrel::testing::read_back(log);
}

TEST_F(PeerWorkTest, APortHeldElsewhereIsReportedOnceAndRetriedUntilItIsFree) {
  Agent b("b");
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint{kLoopback, 0});
  const std::uint16_t port = holder->local_endpoint().port();
  listen(b, port, false);
  peer::testing::run(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 450ms);  // four attempts or so
    co_await pause.async_wait(asio::use_awaitable);
  });
  EXPECT_EQ(b.port(), 0);
  holder.reset();
  until([&] { return b.port() != 0; });
  EXPECT_EQ(b.port(), port);
  EXPECT_EQ(nimbrel::testing::read_back(log), bind_failure_text(port, boost::system::errc::make_error_code(
                                                       boost::system::errc::address_in_use),
                                             100ms) +
                               fmt::format("peer channel on 127.0.0.1:{} (recovered)\n", port));
}

std::size_t lines_with(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A `peer` command that holds the pin store through pass after pass: each
// pass still records what the peer said, skips only the address write, and
// the whole stretch costs one waiting thread, one descriptor and one line.
// Once the holder lets go, the next pass writes the address again.
TEST_F(PeerWorkTest, APinStoreHeldElsewhereCostsOneWaiterAndOneLineAcrossPasses) {
  InlineBlocking pool;
  Agent a("a"), b("b");
  peer::testing::pair(a.machine, b.machine);
  a.machine.pin(b.machine, false, std::string("127.0.0.9"));
  listen(b);
  a.machine.fleet->observe(discovery::Beacon{protocol::DisplayName("b"), {kLoopback}, "", b.id(), b.port(), true});
  PeerWork work = *a.work(b.port(), log);
  work.pins = pins::PinStore(nimbrel::testing::real_files(), a.machine.pins.path().parent_path(), 20ms);
  const int held = ::open(work.pins.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  SkippedPinWrites skipped(log);
  for (int pass = 0; pass < 8; ++pass) {
    a.machine.fleet->reports().clear(b.id());
    peer::testing::run(io, [&]() { return poll_pass(work, timing, pool, &skipped); });
    EXPECT_TRUE(a.machine.fleet->reports().snapshot().contains(b.id())) << "pass " << pass;
  }
  const pins::PinStore::LockWaits spent = work.pins.lock_waits();
  EXPECT_EQ(spent.threads_started, 1u);
  EXPECT_TRUE(spent.thread_waiting);
  // The holder's and the waiting thread's; a waiter per pass would make nine.
  EXPECT_EQ(nimbrel::testing::descriptors_on(work.pins.lock_path()), 2u);
  EXPECT_EQ(a.machine.pins.load()->at(b.id()).last_address, std::optional<std::string>("127.0.0.9"));
  const std::string logged = nimbrel::testing::read_back(log);
  EXPECT_EQ(lines_with(logged, "peer poll: "), 1u) << logged;
  EXPECT_NE(logged.find("peer poll: not recording where peers were reached while the pin store is held: locking " +
                        work.pins.lock_path().string() + ": another process has held it for over 20 ms"),
            std::string::npos)
      << logged;

  ::close(held);
  peer::testing::run(io, [&]() { return poll_pass(work, timing, pool, &skipped); });
  EXPECT_EQ(a.machine.pins.load()->at(b.id()).last_address, std::optional<std::string>("127.0.0.1"));
}

// b removed its pin of a: b's listener refuses a's key at every poll, and
// a says so once, not at every poll; once a poll of b goes through again, a
// later refusal is said again.
TEST_F(PeerWorkTest, APairedMachineThatRefusesThisOneIsSaidOnceUntilAPollGoesThrough) {
  Agent a("a"), b("b");
  peer::testing::pair(a.machine, b.machine);
  listen(b);
  PeerWork work = *a.work(b.port(), log);
  work.refused = std::make_shared<RefusedPolls>(log);
  auto pass = [&] {
    peer::testing::run(io, [&]() { return poll_pass(work, timing, pool); });
    return a.machine.fleet->reports().snapshot().contains(b.id());
  };
  const std::string said = refused_poll_text(b.id(), "pinned", {kLoopback, b.port()});
  ASSERT_TRUE(pass());

  ASSERT_TRUE(b.machine.pins.remove(a.id()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pass()) << i;
  EXPECT_EQ(lines_with(nimbrel::testing::read_back(log), said), 1u) << nimbrel::testing::read_back(log);

  b.machine.pin(a.machine);
  ASSERT_TRUE(pass());
  ASSERT_TRUE(b.machine.pins.remove(a.id()));
  EXPECT_FALSE(pass());
  EXPECT_EQ(lines_with(nimbrel::testing::read_back(log), said), 2u) << nimbrel::testing::read_back(log);
  EXPECT_EQ(said, fmt::format("peer poll: pinned ({}) at 127.0.0.1:{} refused this machine's key: it may have removed "
                              "its pin of this one. Pair the two again, or stop calling it with `nimbrelctl peer "
                              "remove {}` here.\n",
                              b.id().short_form(), b.port(), b.id().short_form()));
}

}  // namespace
}  // namespace nimbrel::agent::daemon
