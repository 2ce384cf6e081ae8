// The control relay against scripted peers over loopback: what it sends,
// how long and for how many frames it waits for the reply, and what each
// failure becomes for the website.
#include "nimbrelctl-agent/peer/relay.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/fleet/routing.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"

namespace nimbrel::agent::peer::control {
namespace {

using namespace testing;
// The loopback machines' pairing, not the pairing ceremony's namespace.
using testing::pair;
using protocol::msg::AgentError;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;

ControlReq stop_qwen() { return {ControlReq::Stop{*protocol::RecipeId::parse("qwen")}}; }
ControlRep stopped_qwen() { return {ControlRep::Stopped{*protocol::RecipeId::parse("qwen")}}; }
PeerFrame reply(ControlRep rep) { return PeerFrame{PeerFrame::ControlReply{std::move(rep)}}; }

TEST(EnsureControlCapable, OnlyAPeerThatSpeaksPastVersionOneCarriesControl) {
  const NodeId id = *NodeId::parse("0123456789abcdef" + std::string(48, '0'));
  const std::string refusal =
      "spark (0123-4567-89ab-cdef) speaks peer protocol 1 and cannot carry control frames (this build speaks up to 2); "
      "upgrade it";
  for (std::optional<std::uint32_t> version_max : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1}}) {
    PeerHello hello;
    hello.name = "spark";
    hello.version_max = version_max;
    auto capable = ensure_control_capable(hello, id);
    ASSERT_FALSE(capable);
    EXPECT_EQ(capable.error().joined(), refusal);
  }
  PeerHello modern;
  modern.name = "spark";
  modern.version_max = 2;
  EXPECT_TRUE(ensure_control_capable(modern, id));
}

std::size_t frame_size(const ControlRep& rep) { return reply(rep).encode().size(); }

ControlRep logs_of(std::vector<std::string> lines) {
  return {ControlRep::Logs{*protocol::RecipeId::parse("qwen"), "nimbrel-qwen", std::move(lines), true}};
}

// Lines as a model server writes them: long, far from ASCII, with quotes
// that the frame has to escape.
std::vector<std::string> log_lines(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("{:04} «Größe» \"日本語\" ✓ {}", i, std::string(40, 'x')));
  return out;
}

// A log that does not fit keeps its newest lines, as many as fit, behind a
// note saying how many older ones went; one that fits exactly is untouched.
TEST(FitReply, ALogIsTrimmedOldestFirstToJustFit) {
  const NodeId self = *NodeId::parse(std::string(64, 'a'));
  const auto all = log_lines(200);
  const ControlRep whole = logs_of(all);
  const std::size_t exact = frame_size(whole);
  EXPECT_EQ(fit_reply(whole, self, exact), whole);

  for (std::size_t limit : {exact - 1, exact / 2, std::size_t{2000}}) {
    SCOPED_TRACE(limit);
    const ControlRep fitted = fit_reply(whole, self, limit);
    const auto* logs = std::get_if<ControlRep::Logs>(&fitted.value);
    ASSERT_NE(logs, nullptr) << protocol::msg::debug(fitted);
    ASSERT_GE(logs->lines.size(), 1u);
    const std::size_t kept = logs->lines.size() - 1;
    ASSERT_LT(kept, all.size());
    EXPECT_EQ(logs->lines.front(),
              fmt::format("[{} older log lines left out: the reply has to fit in one peer frame of at most {} bytes]",
                          all.size() - kept, limit));
    EXPECT_TRUE(std::equal(logs->lines.begin() + 1, logs->lines.end(), all.end() - static_cast<std::ptrdiff_t>(kept)));
    EXPECT_LE(frame_size(fitted), limit);
    // One line more would not have fitted.
    ControlRep more = fitted;
    auto& lines = std::get<ControlRep::Logs>(more.value).lines;
    lines.insert(lines.begin() + 1, all[all.size() - kept - 1]);
    lines.front() = fmt::format(
        "[{} older log lines left out: the reply has to fit in one peer frame of at most {} bytes]",
        all.size() - kept - 1, limit);
    EXPECT_GT(frame_size(more), limit);
  }
}

// Whatever else is too large is refused by this machine, naming the size;
// so is a log whose note alone would not fit.
TEST(FitReply, AnythingElseTooLargeIsARefusalThatNamesItsSize) {
  const NodeId self = *NodeId::parse(std::string(64, 'a'));
  std::vector<protocol::msg::RunningLaunch> running;
  for (int i = 0; i < 50; ++i) running.push_back({fmt::format("nimbrel-{}-{}", i, std::string(30, 'y')), {}, "Up"});
  const ControlRep status{ControlRep::Status{std::move(running)}};
  for (const ControlRep& big : {status, logs_of(log_lines(3))}) {
    const std::size_t size = frame_size(big);
    const ControlRep refused = fit_reply(big, self, 100);
    EXPECT_EQ(refused,
              (ControlRep{ControlRep::Refused{
                  self, AgentError{AgentError::NotRoutable{
                            self, fmt::format("its answer is {} bytes, more than the 100 bytes one peer frame may "
                                              "carry, so it cannot be sent back",
                                              size)}}}}));
    EXPECT_EQ(fit_reply(big, self, size), big);
  }
}

// Two machines paired with each other.
struct Paired {
  Paired() { pair(here, target, false, false); }
  Machine here{"here"}, target{"target"};
};

// A pinned target that this machine reaches directly, played by a script.
// A table's cases each take a pair of their own: where a dial answered is
// remembered for the next.
class DirectRoute : public ::testing::Test, public Paired {
 protected:
  static ControlDriver driver(const Machine& from, std::uint16_t port, std::chrono::milliseconds handshake = 2s) {
    return ControlDriver(from.pins, from.identity, from.fleet, port, {},
                         Waits{.dial = {.connect = 2s, .handshake = handshake}, .hello = 300ms, .direct = 500ms});
  }

  session::RelayOutcome relay(const Listener& listener, const Paired& machines) {
    return relay(driver(machines.here, listener.port()), machines.target);
  }
  session::RelayOutcome relay(const Listener& listener) { return relay(listener, *this); }

  session::RelayOutcome relay(const ControlDriver& relay, const Machine& to) {
    std::optional<session::RelayOutcome> got;
    run(io, [&]() -> asio::awaitable<void> { got = co_await relay.control(to.id(), stop_qwen()); });
    EXPECT_TRUE(got);
    return got ? *got : std::unexpected(AgentError{AgentError::NotReady{}});
  }

  std::string at(const Listener& l) const { return "127.0.0.1:" + std::to_string(l.port()); }

  asio::io_context io;
};

TEST_F(DirectRoute, TheReplyMustComeWithinOneDeadlineAndEightFramesAfterAVersionOneHello) {
  std::vector<PeerFrame> seven(7, vitals_frame()), eight(8, vitals_frame());
  struct Case {
    std::string name;
    std::vector<PeerFrame> script;
    std::chrono::milliseconds between;
    std::string failure;  // the reason after "could not reach it directly: "; empty for success
  };
  auto then = [](std::vector<PeerFrame> frames, std::vector<PeerFrame> more) {
    frames.insert(frames.end(), more.begin(), more.end());
    return frames;
  };
  const std::vector<Case> cases = {
      {"vitals before the hello", {vitals_frame(), hello_frame()}, 0ms, "expected a hello from {at}, got Vitals {"},
      {"a hello of version 2", {hello_frame("far", 2, 2)}, 0ms, "this node speaks peer protocol 1, far speaks 2"},
      {"no hello", {}, 0ms, "{at} did not introduce itself"},
      {"no reply", {hello_frame()}, 0ms, "{at} did not answer the control request within 500ms"},
      {"seven vitals, then the reply", then(then({hello_frame()}, seven), {reply(stopped_qwen())}), 0ms, ""},
      {"eight vitals", then(then({hello_frame()}, eight), {reply(stopped_qwen())}), 0ms,
       "{at} kept sending vitals instead of answering the control request"},
      {"a frame of the wrong kind", {hello_frame(), vitals_frame(), hello_frame("again")}, 0ms,
       "expected a control reply from {at}, got Hello { version: 1, name: \"again\""},
      // Frames keep coming, and the reply is within eight of them, but the
      // one deadline does not move for them.
      {"vitals that outlast the wait", then(then({hello_frame()}, seven), {reply(stopped_qwen())}), 150ms,
       "{at} did not answer the control request within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Paired machines;
    Listener listener(io, machines.target, scripted(c.script, c.between));
    auto got = relay(listener, machines);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << std::get<AgentError::NotRoutable>(got.error().value).reason;
      EXPECT_EQ(*got, (session::Relayed{stopped_qwen(), std::nullopt}));
      continue;
    }
    ASSERT_FALSE(got);
    const auto* refusal = std::get_if<AgentError::NotRoutable>(&got.error().value);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->node, machines.target.id());
    std::string expected = "could not reach it directly: {at}: " + c.failure;
    for (auto p = expected.find("{at}"); p != std::string::npos; p = expected.find("{at}"))
      expected.replace(p, 4, at(listener));
    EXPECT_EQ(refusal->reason.substr(0, expected.size()), expected) << refusal->reason;
  }
}

TEST_F(DirectRoute, APeerWithoutControlFramesIsSentNothing) {
  std::vector<PeerFrame> received;
  bool ended = false;
  Listener listener(io, target, [&](NodeId, PeerStream& s) -> asio::awaitable<void> {
    (void)co_await read_frame(s);
    const PeerFrame old = hello_frame("old", std::nullopt);
    co_await write_frame(s, old);
    while (auto frame = co_await read_frame(s)) received.push_back(*frame);
    ended = true;
  });
  auto got = relay(listener);
  run(io, [&] { return until([&] { return ended; }); });

  ASSERT_FALSE(got);
  const auto& refusal = std::get<AgentError::NotRoutable>(got.error().value);
  EXPECT_EQ(refusal.reason, "could not reach it directly: " + at(listener) + ": old (" + target.id().short_form() +
                                ") speaks peer protocol 1 and cannot carry control frames (this build speaks up to 2); "
                                "upgrade it");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(received.empty());
}

// The pin's address stopped answering, and the target announced more: a
// dial that fails at one moves on to the next in the fleet's order. Once a
// dial gets through, that link decides: the request is never sent to a
// second one.
TEST_F(DirectRoute, AFailedDialMovesOnToTheNextAddressAndTheReasonNamesEveryOneTried) {
  struct Case {
    std::string name;
    std::vector<const char*> announced;  // best first; the listener is on 127.0.0.1
    std::optional<std::string> pin;
    std::vector<PeerFrame> script;
    int reached;          // connections the listener took
    std::string failure;  // with {p} for the port; empty for success
  };
  const std::vector<Case> cases = {
      {"the pin's refuses, the announced one answers", {"127.0.0.1"}, "127.0.0.2",
       {hello_frame(), reply(stopped_qwen())}, 1, ""},
      {"the pin's and the best announced refuse, a lesser one answers", {"127.0.0.2", "127.0.0.1"}, "127.0.0.3",
       {hello_frame(), reply(stopped_qwen())}, 1, ""},
      {"none answers", {"127.0.0.2"}, "127.0.0.3", {}, 0,
       "127.0.0.3:{p}: connecting to 127.0.0.3:{p}: Connection refused (os error 111); "
       "127.0.0.2:{p}: connecting to 127.0.0.2:{p}: Connection refused (os error 111)"},
      {"dialled, then no reply: the next is not tried", {"127.0.0.1", "127.0.0.4"}, "127.0.0.2", {hello_frame()}, 1,
       "127.0.0.2:{p}: connecting to 127.0.0.2:{p}: Connection refused (os error 111); "
       "127.0.0.1:{p}: 127.0.0.1:{p} did not answer the control request within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Paired machines;
    Listener listener(io, machines.target, scripted(c.script));
    machines.here.pin(machines.target, false, c.pin);
    fleet::PeerReport report = report_of(machines.target);
    // Listed worst first: the best is the one listed last.
    for (auto ip = c.announced.rbegin(); ip != c.announced.rend(); ++ip)
      report.addresses.push_back({"eth0", *ip, 8, protocol::LinkClass::Ethernet, 1000, false});
    machines.here.fleet->reports().record(report);

    auto got = relay(listener, machines);
    EXPECT_EQ(listener.connections(), c.reached);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << std::get<AgentError::NotRoutable>(got.error().value).reason;
      EXPECT_EQ(*got, (session::Relayed{stopped_qwen(), std::nullopt}));
      continue;
    }
    ASSERT_FALSE(got);
    std::string expected = "could not reach it directly: " + c.failure;
    for (auto p = expected.find("{p}"); p != std::string::npos; p = expected.find("{p}"))
      expected.replace(p, 3, std::to_string(listener.port()));
    EXPECT_EQ(std::get<AgentError::NotRoutable>(got.error().value).reason, expected);
  }
}

// The pin's address takes every connection and answers none, as a
// machine's old address can once another host holds it: the first request
// waits out the handshake there, the next goes straight to where the
// first was answered.
TEST_F(DirectRoute, TheNextRequestGoesFirstToWhereTheLastOneWasAnswered) {
  Listener listener(io, target, scripted({hello_frame(), reply(stopped_qwen())}));
  asio::ip::tcp::acceptor stalls(io, {asio::ip::make_address("127.0.0.2"), listener.port()});
  std::vector<tcp::socket> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) held.push_back(co_await stalls.async_accept(asio::use_awaitable));
  }, asio::detached);
  here.pin(target, false, std::string("127.0.0.2"));
  fleet::PeerReport report = report_of(target);
  report.addresses.push_back(Machine::loopback_address());
  here.fleet->reports().record(report);

  const ControlDriver relay = driver(here, listener.port(), 300ms);
  for (int request = 1; request <= 3; ++request) {
    SCOPED_TRACE(request);
    auto got = this->relay(relay, target);
    ASSERT_TRUE(got) << std::get<AgentError::NotRoutable>(got.error().value).reason;
    EXPECT_EQ(listener.connections(), request);
    EXPECT_EQ(held.size(), 1u);
  }
}

TEST(Relay, TheFleetsRefusalComesBackAsItCame) {
  Machine here{"here"}, stranger{"stranger"};
  asio::io_context io;
  const ControlDriver relay(here.pins, here.identity, here.fleet, 1, {});
  std::optional<session::RelayOutcome> got;
  if (!run(io, [&]() -> asio::awaitable<void> { got = co_await relay.control(stranger.id(), stop_qwen()); })) return;
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), fleet::Routes(*here.fleet).plan_control_route(stranger.id(), 1).error());
  EXPECT_EQ(std::get<AgentError::NotRoutable>(got->error().value).reason,
            "not paired with this machine, and no reachable peer vouches for it; pair with it directly");
}

TEST(Relay, ARelayThatIsDownIsARefusalThroughIt) {
  Machine here{"here"}, relay_machine{"relay"}, far{"far"};
  pair(here, relay_machine, true, false);
  here.fleet->reports().record(report_of(relay_machine));
  protocol::VouchedPeer vouched;
  vouched.node = far.id();
  vouched.reachable = true;
  here.fleet->vouches().record(relay_machine.id(), {vouched});
  asio::io_context io;
  std::uint16_t port;
  {
    tcp::acceptor gone(io, {kLoopback, 0});
    port = gone.local_endpoint().port();
  }

  const ControlDriver relay(here.pins, here.identity, here.fleet, port, {});
  std::optional<session::RelayOutcome> got;
  if (!run(io, [&]() -> asio::awaitable<void> { got = co_await relay.control(far.id(), stop_qwen()); })) return;
  ASSERT_TRUE(got && !*got);
  const auto* refusal = std::get_if<AgentError::RelayRefused>(&got->error().value);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->node, far.id());
  EXPECT_EQ(refusal->via, relay_machine.id());
  const std::string at = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(refusal->detail, "could not ask " + relay_machine.id().short_form() + " to forward: " + at +
                                 ": connecting to " + at + ": Connection refused (os error 111)");
}

}  // namespace
}  // namespace nimbrel::agent::peer::control
