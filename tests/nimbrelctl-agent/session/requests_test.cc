// The answer of a greeted browser session to every request, through
// Session::handle, with recording stand-ins for the launcher, the launch
// telemetry, the fleet view, the cluster control and the control relay, a
// real join window, and a clock that moves only when a test says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/session/cluster_control.h"
#include "nimbrelctl-agent/session/fleet.h"
#include "nimbrelctl-agent/session/remote.h"
#include "nimbrelctl-agent/session/session.h"
#include "nimbrelctl-agent/session/telemetry.h"
#include "nimbrelctl-core/settings.h"
#include "nimbrelctl-protocol/overloaded.h"
#include "nimbrelctl-core/settings/caution.h"
#include "tests/fakes/launcher.h"
#include "tests/support/case_names.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::session {
namespace {

namespace asio = boost::asio;
using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;
using protocol::NodeId;
using protocol::RecipeId;
using protocol::SettingError;
using protocol::SettingsMap;
using protocol::msg::AgentError;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;
using protocol::msg::LaunchReading;
using protocol::msg::RankPrepare;
using protocol::msg::RankPreview;
using protocol::msg::RankStarted;
using protocol::msg::RunningLaunch;

// greeted() puts this in the agent's state and also says it in the hello, so the two match and the
// session is greeted.
const std::string kToken(64, 't');
// The short form is the first 16 digits in groups of four, so this id reads aaaa-aaaa-aaaa-aaaa
// and the next one bbbb-cccc-dddd-dddd. Expected texts below spell these out, and changing an id
// means changing them too.
const NodeId kSelf = *NodeId::parse(std::string(64, 'a'));
const NodeId kOther = *NodeId::parse("bbbbcccc" + std::string(56, 'd'));
const NodeId kVia = *NodeId::parse(std::string(64, 'e'));
// Has to be a recipe the agent knows without a registry, since greeted() supplies a default-made
// RegistrySet. An unknown id would be answered with UnknownRecipe before the launcher is asked.
const RecipeId kRecipe = *RecipeId::parse("gemma-4-31b-nvfp4");

// Wraps one kind of agent error in the reply envelope, with the id of the request it answers.
ServerMsg error(std::uint32_t id, AgentError::Variant e) { return ServerMsg{ServerMsg::Error{id, AgentError{std::move(e)}}}; }

// ---- stand-ins

using nimbrel::testing::RecordingLauncher;

// A launcher whose answers are those of a launched gemma.
std::shared_ptr<RecordingLauncher> gemma_launcher() {
  auto fake = std::make_shared<RecordingLauncher>();
  // The launch tests compare this name and endpoint literally with the Started reply, so a change
  // here has to be repeated there.
  fake->launch_answer = launcher::StartedLaunch{"nimbrel-gemma-4-31b-nvfp4", "http://localhost:8000/v1"};
  fake->running_answer = std::vector<RunningLaunch>{{"nimbrel-gemma-4-31b-nvfp4", kRecipe, "Up 3 minutes"}};
  return fake;
}

// Each call is noted as one line of text and then answered from a public member. A test can swap
// the answer between two requests of the same session, because the session's state shares this
// object.
class RecordingTelemetry final : public launchstats::LaunchTelemetry {
 public:
  std::vector<std::string> calls;
  launchstats::Reading<LaunchReading> stats_answer = LaunchReading{};
  launchstats::Reading<launchstats::LaunchLogs> logs_answer = launchstats::LaunchLogs{"nimbrel-x", {"a", "b"}, true};

  launchstats::Reading<LaunchReading> stats(const RecipeId& recipe) override {
    calls.push_back("stats " + recipe.str());
    return stats_answer;
  }
  launchstats::Reading<launchstats::LaunchLogs> logs(const RecipeId& recipe, std::uint32_t lines) override {
    // Notes the line count as it arrives here, which is after the session has applied its default
    // and cap.
    calls.push_back(fmt::format("logs {} {}", recipe.str(), lines));
    return logs_answer;
  }
};

// FleetView's methods are const, so whatever they record has to be mutable. Only the calls that
// pair, trust or unpair are noted; nodes() leaves no entry, and listing the fleet therefore does
// not disturb a comparison of calls.
class RecordingFleet final : public fleet::FleetView {
 public:
  std::vector<NodeDescriptor> listing;
  // Pairing fails until a test sets an answer, so a test that forgets to do so cannot pass as a
  // successful exchange.
  Result<fleet::PendingPairing> pair_answer = fail("unset");
  Status trust_answer;
  Result<bool> unpair_answer = true;
  mutable std::vector<std::string> calls;
  mutable std::optional<fleet::PendingPairing> trusted;
  mutable bool trusted_as_controller = false;

  std::vector<NodeDescriptor> nodes() const override { return listing; }
  // The arguments are taken by value because a coroutine may still use them after the caller's own
  // copies are gone.
  PairingTask pair(NodeId node, std::string code) const override {
    calls.push_back(fmt::format("pair {} {}", node.short_form(), code));
    co_return pair_answer;
  }
  PairingTask pair_at(std::string target, std::string code) const override {
    calls.push_back(fmt::format("pair_at {} {}", target, code));
    co_return pair_answer;
  }
  Status trust(const fleet::PendingPairing& pairing, bool controller) const override {
    calls.push_back("trust");
    // Keeps the pairing itself, so that a test can compare what was trusted, and an empty value
    // shows that trust never ran.
    trusted = pairing;
    trusted_as_controller = controller;
    return trust_answer;
  }
  Result<bool> unpair(const NodeId& node) const override {
    calls.push_back("unpair " + node.short_form());
    return unpair_answer;
  }
  // Fixed answers that the interface requires; neither call is recorded.
  std::vector<fleet::SocketAddress> dial_addresses(const NodeId&, std::uint16_t) const override { return {}; }
  Result<bool> pinned(const NodeId&) const override { return true; }
};

// An asio::awaitable does not start its body until it is awaited, so an entry in calls means that
// the session really ran the step and did not merely create it. The settings are left unnamed and
// go unrecorded: these tests see the recipe, the number of nodes and the head.
class RecordingCluster final : public ClusterControl {
 public:
  std::vector<std::string> calls;
  ClusterResult<PreviewOutcome> preview_answer = PreviewOutcome{};
  ClusterResult<PrepareOutcome> prepare_answer = PrepareOutcome{};
  ClusterResult<CommitOutcome> commit_answer = CommitOutcome{};
  ClusterResult<std::vector<RankStarted>> stop_answer = std::vector<RankStarted>{};

  asio::awaitable<ClusterResult<PreviewOutcome>> preview(RecipeId recipe, std::vector<NodeId> nodes, NodeId head,
                                                         SettingsMap) override {
    calls.push_back(fmt::format("preview {} {} {}", recipe.str(), nodes.size(), head.short_form()));
    co_return preview_answer;
  }
  asio::awaitable<ClusterResult<PrepareOutcome>> prepare(RecipeId recipe, std::vector<NodeId> nodes, NodeId head,
                                                         SettingsMap) override {
    calls.push_back(fmt::format("prepare {} {} {}", recipe.str(), nodes.size(), head.short_form()));
    co_return prepare_answer;
  }
  asio::awaitable<ClusterResult<CommitOutcome>> commit(std::string epoch) override {
    calls.push_back("commit " + epoch);
    co_return commit_answer;
  }
  // Returns nothing, so the session has to make its reply to an abort from the epoch alone.
  asio::awaitable<void> abort(std::string epoch) override {
    calls.push_back("abort " + epoch);
    co_return;
  }
  asio::awaitable<ClusterResult<std::vector<RankStarted>>> stop_cluster() override {
    calls.push_back("stop");
    co_return stop_answer;
  }
  asio::awaitable<ClusterResult<std::optional<TeardownReport>>> supervise() override {
    calls.push_back("supervise");
    co_return std::nullopt;
  }
};

class RecordingRelay final : public ControlRelay {
 public:
  // Fits a Status request only. A test that relays any other kind has to set its own answer, or
  // rep_to_msg reports a mismatch.
  RelayOutcome answer = Relayed{ControlRep{ControlRep::Status{}}, std::nullopt};
  mutable std::vector<std::pair<NodeId, ControlReq>> sent;

  asio::awaitable<RelayOutcome> control(NodeId node, ControlReq req) const override {
    // Records the target beside the request, because a ControlReq does not itself say where it is
    // going.
    sent.emplace_back(node, std::move(req));
    co_return answer;
  }
};

NodeDescriptor row(NodeId id, bool local, std::vector<NodeAddress> addresses = {}) {
  NodeDescriptor d;
  d.id = id;
  // This flag is what marks a row as the agent's own machine: a request aimed at that row's id is
  // served here, and only that row's addresses go into an invitation.
  d.is_local = local;
  d.addresses = std::move(addresses);
  return d;
}

NodeAddress address(std::string addr, LinkClass c) {
  NodeAddress a;
  // Has to come before the next line, which moves addr away; afterwards the name would be built
  // from a moved-from string.
  a.iface = "if-" + addr;
  a.addr = std::move(addr);
  a.prefix_len = 24;
  a.link_class = c;
  return a;
}

// What a successful exchange gives. The name, address, words and node come back in the pairing
// replies, and trust() is expected to receive the whole value unchanged.
fleet::PendingPairing outcome(NodeId node = kOther) {
  return fleet::PendingPairing{std::string(64, 'f'), "spark-2", "10.0.0.2", "tulip-anchor-seven", node};
}

// ---- fixture

// Which references the agent has; all of them unless a test drops one.
struct Have {
  // Lets a test name just what it removes, as in greeted({.relay = false}); the other members keep
  // their defaults.
  bool fleet = true, cluster = true, relay = true, telemetry = true, window = true, launcher = true;
};

class Requests : public ::testing::Test {
 protected:
  Requests() {
    // One local and one distant row, so kSelf is recognised as this machine and kOther is not.
    fleet->listing = {row(kSelf, true), row(kOther, false)};
    log_ = std::tmpfile();
  }
  // The body runs before the members are destroyed, so the log is already closed when session_
  // goes; destroying a Session must not write to it.
  ~Requests() override { std::fclose(log_); }

  // Builds a fresh agent state, with a null pointer for each reference that have drops, and takes
  // a new session through its hello. What it returns is ready for ask() or decide().
  Session& greeted(Have have = {}) {
    auto state = std::make_shared<const daemon::AgentState>(daemon::AgentState{
        .registries = std::make_shared<const core::RegistrySet>(),
        .token = kToken,
        .accelerator = accelerator,
        .can_launch_reason = std::nullopt,
        .launcher = have.launcher ? launcher : nullptr,
        .events = events::channel<ServerMsg>(8),
        .join_window = have.window ? window : nullptr,
        .fleet = have.fleet ? fleet : nullptr,
        .cluster = have.cluster ? cluster : nullptr,
        .telemetry = have.telemetry ? telemetry : nullptr,
        .relay = have.relay ? relay : nullptr,
        .port = 34333,
        .dev_origins = false,
        .clock = clock,
        .accepting_port = accepting,
    });
    session_.emplace(std::move(state), *blocking, clock, log_);
    // A hello with this version and the right token is answered with exactly one message; the next
    // line then makes sure that the session counts as greeted, as the request tests presume.
    EXPECT_EQ(session_->hello(4, kToken).size(), 1u);
    EXPECT_EQ(session_->greeting(), Greeting::Greeted);
    return *session_;
  }

  // One request through Session::handle; exactly one reply is expected.
  ServerMsg ask(Session& session, ClientMsg::Variant msg) {
    // The future carries the answer out of the coroutine, and also an exception, which get() below
    // would rethrow into the test.
    auto done = asio::co_spawn(io_, session.handle(ClientMsg{std::move(msg)}), asio::use_future);
    io_.run();
    // run() leaves the context stopped once it is out of work. Without the restart the next ask()
    // would return from run() at once, and its future would never become ready.
    io_.restart();
    Answer answer = done.get();
    // Added to what earlier requests left, until take_log_lines() hands the lines over and empties
    // the store.
    log_lines_.insert(log_lines_.end(), answer.log.begin(), answer.log.end());
    Replies replies = std::move(answer.replies);
    EXPECT_EQ(replies.size(), 1u);
    // EXPECT lets the function go on, so an empty list needs a value here: the Welcome stands in
    // for it and keeps front() from being called on nothing.
    return replies.empty() ? ServerMsg{ServerMsg::Welcome{}} : std::get<ServerMsg>(std::move(replies.front()));
  }

  // The log lines the answers gave since the last look.
  std::vector<std::string> take_log_lines() { return std::exchange(log_lines_, {}); }

  // Returns all that was written since the fixture was made, not just what is new since the last
  // call.
  std::string logged() {
    std::fflush(log_);
    // The session writes through this same stream. Reading from the start to the end of the file
    // leaves the position at the end again, so a later warning is appended and not written over
    // the first.
    std::rewind(log_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, log_)) out.append(buf, n);
    return out;
  }

  // Declared ahead of window, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  nimbrel::testing::FakeClock clock;
  // The caution on gpu_memory_utilization depends on this name, so the test of that caution relies
  // on it.
  std::string accelerator = "NVIDIA GB10";
  std::shared_ptr<RecordingLauncher> launcher = gemma_launcher();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
  std::shared_ptr<RecordingCluster> cluster = std::make_shared<RecordingCluster>();
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  // The digit source always gives 7, which makes a minted code predictable: "77777777".
  std::shared_ptr<joining::JoinWindow> window = std::make_shared<joining::JoinWindow>(
      clock, []() -> Result<std::uint8_t> { return std::uint8_t{7}; });
  // Shared with the session's state, so storing a port after the greeting changes what the next
  // mint sees.
  std::shared_ptr<daemon::AcceptingPort> accepting = daemon::not_accepting();
  InlineBlocking right_here;
  Blocking* blocking = &right_here;

 private:
  asio::io_context io_;
  std::FILE* log_ = nullptr;
  std::vector<std::string> log_lines_;
  std::optional<Session> session_;
};

// ---- decisions

// The kind of action a decision is.
std::string kind_of(const Action& action) {
  // Has one lambda for each alternative and no catch-all, so a new kind of Action stops the build
  // here until it is given a name.
  return std::visit(Overloaded{[](const Answer&) { return "answer"; }, [](const RunOnPool&) { return "pool"; },
                               [](const Relay&) { return "relay"; }, [](const CeremonyStep&) { return "ceremony"; }},
                    action);
}

TEST_F(Requests, EachRequestIsDecidedBeforeAnythingRuns) {
  struct Row {
    const char* what;
    ClientMsg::Variant msg;
    bool target_here;
    Have have;
    std::string kind;
  };
  // Several rows repeat a request with one reference dropped, and its kind changes: CommitCluster
  // is a ceremony with the cluster control and an immediate answer without it. target_here is
  // given by hand, so it has to agree with the target in the message.
  const std::vector<Row> rows{
      {"a launch here blocks", ClientMsg::Launch{1, kRecipe, {}, std::nullopt}, true, {}, "pool"},
      {"a launch on another machine", ClientMsg::Launch{2, kRecipe, {}, kOther}, false, {}, "relay"},
      {"a launch on a target that is this machine", ClientMsg::Launch{3, kRecipe, {}, kSelf}, true, {}, "pool"},
      {"no relay: refused at once", ClientMsg::Status{4, kOther}, false, {.relay = false}, "answer"},
      {"no launcher: refused at once", ClientMsg::Launch{5, kRecipe, {}, std::nullopt}, true, {.launcher = false},
       "answer"},
      {"a pairing", ClientMsg::PairPeer{6, kOther, "12345678"}, true, {}, "ceremony"},
      {"no fleet: a pairing is refused at once", ClientMsg::PairPeer{7, kOther, "12345678"}, true, {.fleet = false},
       "answer"},
      {"a cluster step", ClientMsg::CommitCluster{8, "e1"}, true, {}, "ceremony"},
      {"no cluster control: refused at once", ClientMsg::CommitCluster{9, "e1"}, true, {.cluster = false}, "answer"},
      {"the compiled-in recipes need no disk", ClientMsg::ListRecipes{10, std::nullopt}, true, {}, "answer"},
      {"the fleet listing blocks", ClientMsg::ListNodes{11}, true, {}, "pool"},
      {"nothing pending to confirm", ClientMsg::ConfirmPairing{12, kOther, false}, true, {}, "answer"},
      {"a reject", ClientMsg::RejectPairing{13, kOther}, true, {}, "answer"},
      {"a second hello", ClientMsg::Hello{4, kToken}, true, {}, "answer"},
  };
  for (const Row& r : rows) {
    Session& s = greeted(r.have);
    EXPECT_EQ(kind_of(s.decide(ClientMsg{r.msg}, clock.now(), r.target_here)), r.kind) << r.what;
  }
  // Deciding ran nothing.
  EXPECT_TRUE(launcher->calls.empty());
  EXPECT_TRUE(relay->sent.empty());
  EXPECT_TRUE(fleet->calls.empty());
  EXPECT_TRUE(cluster->calls.empty());
}

TEST_F(Requests, ARelayIsDecidedWithTheControlRequestAndTheTarget) {
  Session& s = greeted();
  Action action = s.decide(ClientMsg{ClientMsg::Stop{4, kRecipe, kOther}}, clock.now(), false);
  const auto* relay_to = std::get_if<Relay>(&action);
  ASSERT_NE(relay_to, nullptr);
  // The id and target travel beside the control request, which names only the recipe. Both are
  // needed later to build the reply.
  EXPECT_EQ(relay_to->id, 4u);
  EXPECT_EQ(relay_to->target, kOther);
  EXPECT_EQ(relay_to->req, ControlReq{ControlReq::Stop{kRecipe}});
}

// ---- routing

TEST(AsRemote, EveryRelayableKindWithOnBecomesItsControlRequest) {
  // Not empty, so that a row would fail if the settings were lost on the way into the control
  // request.
  const SettingsMap settings{{"port", 9000}};
  struct Row {
    ClientMsg::Variant msg;
    std::optional<RemoteRequest> expected;
  };
  // Status and Launch appear with and without a target, and only the target makes them remote.
  // PairPeer does name another node, but as the one to pair with and not as the place to run, so
  // it gives nothing.
  const std::vector<Row> rows{
      {ClientMsg::ListRecipes{1, kOther}, RemoteRequest{kOther, 1, ControlReq{ControlReq::ListRecipes{}}}},
      {ClientMsg::Preview{2, kRecipe, settings, kOther},
       RemoteRequest{kOther, 2, ControlReq{ControlReq::Preview{kRecipe, settings}}}},
      {ClientMsg::Launch{3, kRecipe, settings, kOther},
       RemoteRequest{kOther, 3, ControlReq{ControlReq::Launch{kRecipe, settings}}}},
      {ClientMsg::Stop{4, kRecipe, kOther}, RemoteRequest{kOther, 4, ControlReq{ControlReq::Stop{kRecipe}}}},
      {ClientMsg::LaunchStats{5, kRecipe, kOther}, RemoteRequest{kOther, 5, ControlReq{ControlReq::Stats{kRecipe}}}},
      // The far machine applies its own default and cap.
      {ClientMsg::LaunchLogs{6, kRecipe, 0, kOther}, RemoteRequest{kOther, 6, ControlReq{ControlReq::Logs{kRecipe, 0}}}},
      {ClientMsg::LaunchLogs{6, kRecipe, 10000, kOther},
       RemoteRequest{kOther, 6, ControlReq{ControlReq::Logs{kRecipe, 10000}}}},
      {ClientMsg::LaunchLogs{6, kRecipe, 37, kOther}, RemoteRequest{kOther, 6, ControlReq{ControlReq::Logs{kRecipe, 37}}}},
      {ClientMsg::Status{7, kOther}, RemoteRequest{kOther, 7, ControlReq{ControlReq::Status{}}}},
      {ClientMsg::Status{7, std::nullopt}, std::nullopt},
      {ClientMsg::Launch{3, kRecipe, settings, std::nullopt}, std::nullopt},
      {ClientMsg::ListNodes{8}, std::nullopt},
      {ClientMsg::PairPeer{9, kOther, "12345678"}, std::nullopt},
  };
  // The index printed on failure is the position of the message's kind in the variant, which tells
  // the rows apart by kind.
  for (const Row& r : rows) EXPECT_EQ(as_remote(ClientMsg{r.msg}), r.expected) << r.msg.index();
}

TEST(RepToMsg, EachReplyKindAnswersItsRequestWithOnAndVia) {
  LaunchReading reading{};
  // Differs from a default reading, so a reply that dropped the figures would not compare equal.
  reading.requests_total = 3.0;
  const std::vector<RunningLaunch> running{{"nimbrel-x", std::nullopt, "Up"}};
  struct Row {
    ControlReq sent;
    ControlRep rep;
    ServerMsg expected;
  };
  // A ControlRep knows neither the browser's request id nor the route it took. rep_to_msg adds the
  // 5, the target and the machine in between, and it needs the request to tell whether the reply
  // is of the right kind.
  const std::vector<Row> rows{
      {ControlReq{ControlReq::ListRecipes{}}, ControlRep{ControlRep::Recipes{}},
       ServerMsg{ServerMsg::Recipes{5, {}, kOther, kVia}}},
      {ControlReq{ControlReq::Preview{kRecipe, {}}}, ControlRep{ControlRep::Previewed{"docker run", {"k"}}},
       ServerMsg{ServerMsg::Preview{5, "docker run", {"k"}, kOther, kVia}}},
      {ControlReq{ControlReq::Launch{kRecipe, {}}}, ControlRep{ControlRep::Started{kRecipe, "c", "http://e"}},
       ServerMsg{ServerMsg::Started{5, kRecipe, "c", "http://e", kOther, kVia}}},
      {ControlReq{ControlReq::Stop{kRecipe}}, ControlRep{ControlRep::Stopped{kRecipe}},
       ServerMsg{ServerMsg::Stopped{5, kRecipe, kOther, kVia}}},
      {ControlReq{ControlReq::Status{}}, ControlRep{ControlRep::Status{running}},
       ServerMsg{ServerMsg::Status{5, running, kOther, kVia}}},
      {ControlReq{ControlReq::Stats{kRecipe}}, ControlRep{ControlRep::Stats{kRecipe, reading}},
       ServerMsg{ServerMsg::Stats{5, kRecipe, reading, kOther, kVia}}},
      {ControlReq{ControlReq::Logs{kRecipe, 0}}, ControlRep{ControlRep::Logs{kRecipe, "c", {"l"}, true}},
       ServerMsg{ServerMsg::Logs{5, kRecipe, "c", {"l"}, true, kOther, kVia}}},
      // A refusal carries the far machine's error as sent; who refused is
      // not passed on.
      {ControlReq{ControlReq::Launch{kRecipe, {}}},
       ControlRep{ControlRep::Refused{kOther, AgentError{AgentError::DockerUnavailable{"no engine"}}}},
       error(5, AgentError::DockerUnavailable{"no engine"})},
  };
  for (const Row& r : rows) EXPECT_EQ(rep_to_msg(5, kOther, kVia, r.sent, r.rep), r.expected) << r.rep.value.index();

  // Direct: via null.
  EXPECT_EQ(rep_to_msg(5, kOther, std::nullopt, ControlReq{ControlReq::Stop{kRecipe}},
                       ControlRep{ControlRep::Stopped{kRecipe}}),
            (ServerMsg{ServerMsg::Stopped{5, kRecipe, kOther, std::nullopt}}));
}

// A Stopped that answers a Status must not reach the browser as if it were a result. It becomes an
// error under the same request id, so the browser can still match it to what it asked.
TEST(RepToMsg, AReplyOfAnotherKindIsInvalidWithTheTargetAndTheReply) {
  const ServerMsg got = rep_to_msg(9, kOther, std::nullopt, ControlReq{ControlReq::Status{}},
                                   ControlRep{ControlRep::Stopped{kRecipe}});
  const auto* e = std::get_if<ServerMsg::Error>(&got.value);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 9u);
  const auto* invalid = std::get_if<AgentError::InvalidMessage>(&e->error.value);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->detail, "the answer relayed for bbbb-cccc-dddd-dddd did not match the request: " +
                                 protocol::msg::debug(ControlRep{ControlRep::Stopped{kRecipe}}));
  // The comparison above builds its expected text with the same debug(), so it would hold whatever
  // that printed. This line makes sure that the kind of the reply can be read in it.
  EXPECT_TRUE(invalid->detail.find("request: Stopped {") != std::string::npos) << invalid->detail;
}

TEST_F(Requests, ATargetThatIsThisMachineIsServedHereWithOnAndViaNull) {
  Session& s = greeted();
  // The request names kSelf, yet both fields of the reply are null: a target that turns out to be
  // this machine is treated as if none had been given.
  EXPECT_EQ(ask(s, ClientMsg::Preview{4, kRecipe, {}, kSelf}),
            (ServerMsg{ServerMsg::Preview{4, "docker run x", {"k"}, std::nullopt, std::nullopt}}));
  EXPECT_EQ(launcher->calls, std::vector<std::string>{"preview gemma-4-31b-nvfp4"});
  EXPECT_TRUE(relay->sent.empty());
}

TEST_F(Requests, AnotherMachineGoesThroughTheRelayAndComesBackAsTheRequestsKind) {
  // The reply has no endpoint, and that absence has to survive into the Started message. kVia is
  // the machine the relay reports having gone through.
  relay->answer = Relayed{ControlRep{ControlRep::Started{kRecipe, "nimbrel-g", std::nullopt}}, kVia};
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::Launch{4, kRecipe, {{"port", 9000}}, kOther}),
            (ServerMsg{ServerMsg::Started{4, kRecipe, "nimbrel-g", std::nullopt, kOther, kVia}}));
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].first, kOther);
  // The settings go along unchanged, and the target has been taken out of the request.
  EXPECT_EQ(relay->sent[0].second, (ControlReq{ControlReq::Launch{kRecipe, {{"port", 9000}}}}));
  EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(Requests, RelayFailuresAndTheMissingPieces) {
  // The relay's own error passes unchanged.
  const AgentError unroutable{AgentError::NotRoutable{kOther, "not paired with this machine"}};
  // The state shares the relay, so each new answer counts from the next request on.
  relay->answer = std::unexpected(unroutable);
  EXPECT_EQ(ask(greeted(), ClientMsg::Status{3, kOther}), (ServerMsg{ServerMsg::Error{3, unroutable}}));

  // The far machine's refusal: its error as sent.
  relay->answer = Relayed{ControlRep{ControlRep::Refused{kOther, AgentError{AgentError::UnknownRecipe{"x"}}}}, kVia};
  // Only the inner error is expected here: neither the id of the machine that refused nor the
  // route is part of the reply.
  EXPECT_EQ(ask(greeted(), ClientMsg::Launch{3, kRecipe, {}, kOther}), error(3, AgentError::UnknownRecipe{"x"}));

  // No relay: not_routable for the target.
  EXPECT_EQ(ask(greeted({.relay = false}), ClientMsg::Status{3, kOther}),
            error(3, AgentError::NotRoutable{kOther, "this agent has no way to reach other machines"}));
  // Without a fleet view even this machine's own id counts as another one.
  EXPECT_EQ(ask(greeted({.fleet = false, .relay = false}), ClientMsg::Status{3, kSelf}),
            error(3, AgentError::NotRoutable{kSelf, "this agent has no way to reach other machines"}));
}

// ---- launches here

TEST_F(Requests, LaunchStopAndStatusRunOnTheBlockingPool) {
  BlockingPool pool(1);
  // Has to happen before greeted(), which hands *blocking to the session.
  blocking = &pool;
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::Launch{1, kRecipe, {}, std::nullopt}),
            (ServerMsg{ServerMsg::Started{1, kRecipe, "nimbrel-gemma-4-31b-nvfp4", "http://localhost:8000/v1",
                                          std::nullopt, std::nullopt}}));
  EXPECT_EQ(ask(s, ClientMsg::Stop{2, kRecipe, std::nullopt}),
            (ServerMsg{ServerMsg::Stopped{2, kRecipe, std::nullopt, std::nullopt}}));
  EXPECT_EQ(ask(s, ClientMsg::Status{3, std::nullopt}),
            (ServerMsg{ServerMsg::Status{3, *launcher->running_answer, std::nullopt, std::nullopt}}));
  ASSERT_EQ(launcher->threads.all().size(), 3u);
  // ask() drives the event loop on the test's own thread, so a launcher call seen on this thread
  // would mean that Docker work was blocking the loop.
  for (auto thread : launcher->threads.all()) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(Requests, LocalControlFailuresAreItsOwnErrors) {
  launcher->stop_answer = std::unexpected(AgentError{AgentError::LaunchFailed{"docker stop exited 1"}});
  launcher->running_answer = std::unexpected(AgentError{AgentError::DockerUnavailable{"gone"}});
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::Stop{2, kRecipe, std::nullopt}), error(2, AgentError::LaunchFailed{"docker stop exited 1"}));
  EXPECT_EQ(ask(s, ClientMsg::Status{3, std::nullopt}), error(3, AgentError::DockerUnavailable{"gone"}));
  // The id parses, so it is the recipe lookup that refuses it, and the error repeats the id as it
  // was given.
  EXPECT_EQ(ask(s, ClientMsg::Launch{4, *RecipeId::parse("no-such-recipe"), {}, std::nullopt}),
            error(4, AgentError::UnknownRecipe{"no-such-recipe"}));
  // None of these failures belongs in the log; a denied key is what leaves a line there, as the
  // next tests show.
  EXPECT_TRUE(take_log_lines().empty());

  Session& without = greeted({.launcher = false});
  EXPECT_EQ(ask(without, ClientMsg::Launch{5, kRecipe, {}, std::nullopt}), error(5, AgentError::NotReady{}));
}

TEST_F(Requests, TheCautionOnAGb10IsADeniedKeyRecordedForTheLog) {
  Session& s = greeted();
  // The expected text comes from caution() with the same key, accelerator and value, so the test
  // ties the reply to that function and not to its wording. 0.95 has to stay a value for which it
  // gives a caution, because the result is dereferenced.
  EXPECT_EQ(ask(s, ClientMsg::Launch{6, kRecipe, {{"gpu_memory_utilization", 0.95}}, std::nullopt}),
            error(6, AgentError::BadSettings{{SettingError::Denied{
                         "gpu_memory_utilization",
                         *core::settings::caution("gpu_memory_utilization", "NVIDIA GB10", 0.95)}}}));
  EXPECT_EQ(take_log_lines(), std::vector<std::string>{
                                  "nimbrelctl agent: client attempted to set the denied key `gpu_memory_utilization`"});
  // The settings are refused before the launcher is reached.
  EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(Requests, DeniedKeysAreRecordedInTheValidatorsOrderAndNothingElse) {
  Session& s = greeted();
  const SettingsMap settings{{"host", "0.0.0.0"}, {"api_key", "k"}, {"not_a_key", 1}, {"port", "x"}};
  const ServerMsg got = ask(s, ClientMsg::Preview{7, kRecipe, settings, std::nullopt});
  const auto* e = std::get_if<ServerMsg::Error>(&got.value);
  ASSERT_TRUE(e);
  const auto* bad = std::get_if<AgentError::BadSettings>(&e->error.value);
  ASSERT_TRUE(bad);
  // Compared with the validator's own result, so the reply has to keep each error and their order.
  EXPECT_EQ(bad->errors, core::settings::validate(settings).error());
  std::vector<std::string> denied;
  for (const SettingError& err : bad->errors)
    if (std::holds_alternative<SettingError::Denied>(err.detail)) denied.push_back(denied_key_line(err.key()));
  // Without this count, an empty list on both sides would satisfy the next comparison.
  EXPECT_EQ(denied.size(), 2u);
  EXPECT_EQ(take_log_lines(), denied);
}

// ---- statistics and logs

TEST_F(Requests, LogLinesAskedFollowTheDefaultAndTheCap) {
  Session& s = greeted();
  // An asked 0 becomes the default of 200 and 10000 is cut to 500, while 37 and the limit itself,
  // 500, pass unchanged. This holds for requests served here; a relayed one carries the number as
  // it was asked.
  for (auto [asked, expected] : {std::pair{0u, 200u}, {10000u, 500u}, {37u, 37u}, {500u, 500u}}) {
    // The record grows with each request, so it is emptied to leave just this round's call.
    telemetry->calls.clear();
    EXPECT_EQ(ask(s, ClientMsg::LaunchLogs{8, kRecipe, asked, std::nullopt}),
              (ServerMsg{ServerMsg::Logs{8, kRecipe, "nimbrel-x", {"a", "b"}, true, std::nullopt, std::nullopt}}));
    EXPECT_EQ(telemetry->calls, std::vector<std::string>{fmt::format("logs gemma-4-31b-nvfp4 {}", expected)});
  }
}

TEST_F(Requests, StatisticsAndTheirFailures) {
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::LaunchStats{9, kRecipe, std::nullopt}),
            (ServerMsg{ServerMsg::Stats{9, kRecipe, LaunchReading{}, std::nullopt, std::nullopt}}));
  // The telemetry fails with plain text. The session puts it into NotLaunchable with the recipe,
  // whereas a missing telemetry, tested below, gives NotReady.
  telemetry->stats_answer = std::unexpected(std::string("nothing runs for gemma-4-31b-nvfp4"));
  telemetry->logs_answer = std::unexpected(std::string("no container"));
  EXPECT_EQ(ask(s, ClientMsg::LaunchStats{9, kRecipe, std::nullopt}),
            error(9, AgentError::NotLaunchable{kRecipe, "nothing runs for gemma-4-31b-nvfp4"}));
  EXPECT_EQ(ask(s, ClientMsg::LaunchLogs{9, kRecipe, 0, std::nullopt}),
            error(9, AgentError::NotLaunchable{kRecipe, "no container"}));

  Session& without = greeted({.telemetry = false});
  EXPECT_EQ(ask(without, ClientMsg::LaunchStats{9, kRecipe, std::nullopt}), error(9, AgentError::NotReady{}));
  EXPECT_EQ(ask(without, ClientMsg::LaunchLogs{9, kRecipe, 0, std::nullopt}), error(9, AgentError::NotReady{}));
}

// ---- nodes

TEST_F(Requests, NodesAndWatchFleetListTheFleetOrNothing) {
  const ServerMsg listed{ServerMsg::Nodes{1, fleet->listing}};
  EXPECT_EQ(ask(greeted(), ClientMsg::ListNodes{1}), listed);
  EXPECT_EQ(ask(greeted(), ClientMsg::WatchFleet{1, false}), listed);
  // A missing fleet gives an empty list here and not an error, unlike the pairing requests.
  EXPECT_EQ(ask(greeted({.fleet = false}), ClientMsg::WatchFleet{2, true}), (ServerMsg{ServerMsg::Nodes{2, {}}}));
}

// ---- cluster

TEST_F(Requests, ClusterRequestsAndTheirFailures) {
  const std::vector<NodeId> nodes{kSelf, kOther};
  // The rows made here pass through the session untouched, so the same objects serve as the
  // control's answer and as the expected reply.
  const RankPreview preview_row{kSelf, protocol::DisplayName("a"), 0, "10.0.0.1", "docker run", {}};
  const RankPrepare prepare_row{kSelf, protocol::DisplayName("a"), 0, true, ""};
  const RankStarted started_row{kSelf, protocol::DisplayName("a"), 0, "nimbrel-g-r0", "http://10.0.0.1:8000"};
  cluster->preview_answer = PreviewOutcome{{preview_row}, "slow link"};
  cluster->prepare_answer = PrepareOutcome{"ep1", {prepare_row}, true};
  // A cluster that runs but could not be recorded says so in the answer.
  cluster->commit_answer = CommitOutcome{{started_row}, "not recorded"};
  cluster->stop_answer = std::vector<RankStarted>{started_row};
  Session& s = greeted();

  EXPECT_EQ(ask(s, ClientMsg::PreviewCluster{1, kRecipe, nodes, kSelf, {}}),
            (ServerMsg{ServerMsg::ClusterPreview{1, {preview_row}, "slow link"}}));
  EXPECT_EQ(ask(s, ClientMsg::PrepareCluster{2, kRecipe, nodes, kSelf, {}}),
            (ServerMsg{ServerMsg::ClusterPrepared{2, "ep1", {prepare_row}, true}}));
  EXPECT_EQ(ask(s, ClientMsg::CommitCluster{3, "ep1"}),
            (ServerMsg{ServerMsg::ClusterStarted{3, "ep1", {started_row}, "not recorded"}}));
  EXPECT_EQ(ask(s, ClientMsg::StopCluster{4}), (ServerMsg{ServerMsg::ClusterStopped{4, {started_row}}}));
  // Whatever the epoch, prepared or not.
  EXPECT_EQ(ask(s, ClientMsg::AbortCluster{5, "never-prepared"}),
            (ServerMsg{ServerMsg::ClusterPrepared{5, "never-prepared", {}, false}}));
  // Shows what reached the control and in which order: two nodes, the head in its short form, and
  // an abort for an epoch that was never prepared. That abort is answered as a preparation with no
  // rows and not ready.
  EXPECT_EQ(cluster->calls, (std::vector<std::string>{"preview gemma-4-31b-nvfp4 2 aaaa-aaaa-aaaa-aaaa",
                                                      "prepare gemma-4-31b-nvfp4 2 aaaa-aaaa-aaaa-aaaa", "commit ep1",
                                                      "stop", "abort never-prepared"}));

  // A failed preview or prepare is reported as NotLaunchable with the recipe from the request.
  // Commit and stop carry no recipe, so their failures become LaunchFailed with the text alone.
  cluster->preview_answer = std::unexpected(std::string("p"));
  cluster->prepare_answer = std::unexpected(std::string("q"));
  cluster->commit_answer = std::unexpected(std::string("r"));
  cluster->stop_answer = std::unexpected(std::string("s"));
  EXPECT_EQ(ask(s, ClientMsg::PreviewCluster{1, kRecipe, nodes, kSelf, {}}),
            error(1, AgentError::NotLaunchable{kRecipe, "p"}));
  EXPECT_EQ(ask(s, ClientMsg::PrepareCluster{2, kRecipe, nodes, kSelf, {}}),
            error(2, AgentError::NotLaunchable{kRecipe, "q"}));
  EXPECT_EQ(ask(s, ClientMsg::CommitCluster{3, "ep1"}), error(3, AgentError::LaunchFailed{"r"}));
  EXPECT_EQ(ask(s, ClientMsg::StopCluster{4}), error(4, AgentError::LaunchFailed{"s"}));
}

TEST_F(Requests, WithoutClusterControlEveryClusterRequestIsNotReady) {
  Session& s = greeted({.cluster = false});
  const std::vector<ClientMsg::Variant> asks{
      ClientMsg::PreviewCluster{1, kRecipe, {kSelf}, kSelf, {}}, ClientMsg::PrepareCluster{2, kRecipe, {kSelf}, kSelf, {}},
      ClientMsg::CommitCluster{3, "e"}, ClientMsg::AbortCluster{4, "e"}, ClientMsg::StopCluster{5}};
  std::uint32_t id = 1;
  // The ids in the list run from 1 in step with this counter, so a request added in the middle
  // needs the later ones renumbered.
  for (const auto& msg : asks) EXPECT_EQ(ask(s, msg), error(id++, AgentError::NotReady{}));
}

// ---- pairing

ServerMsg decision(std::uint32_t id, NodeId node, bool trusted, std::string_view detail) {
  // A confirm, a reject and an unpair are all answered with this one message.
  return ServerMsg{ServerMsg::PairDecision{id, node, trusted, std::string(detail)}};
}

TEST_F(Requests, APairingIsConfirmedOnceAndTrustedWithTheControlGrant) {
  fleet->pair_answer = outcome();
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::PairPeer{1, kOther, "12345678"}),
            (ServerMsg{ServerMsg::PairResult{1, kOther, true, "tulip-anchor-seven", ""}}));
  ASSERT_TRUE(s.pending_exchange());
  // The fake clock stands still between the pairing and this check, so the deadline can be
  // compared exactly.
  EXPECT_EQ(s.pending_exchange()->deadline, clock.now() + std::chrono::seconds(600));

  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{2, kOther, true}), decision(2, kOther, true, ""));
  EXPECT_EQ(fleet->trusted, outcome());
  EXPECT_TRUE(fleet->trusted_as_controller);
  // The first confirmation used up the exchange, so a second one finds nothing, although the
  // pairing itself succeeded.
  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{3, kOther, true}), decision(3, kOther, false, kNoExchange));
  EXPECT_EQ(fleet->calls, (std::vector<std::string>{"pair bbbb-cccc-dddd-dddd 12345678", "trust"}));
}

// Each row: what happens after one successful pair_peer with kOther, and
// the answers in order. Trust must never run.
struct Sequence {
  std::string name;
  std::chrono::seconds wait;
  std::vector<std::pair<ClientMsg::Variant, ServerMsg>> steps;
};

// Joins the fixture to a parameter interface, because Requests is a plain Test and its other tests
// take no parameter.
class PairingSequence : public Requests, public ::testing::WithParamInterface<Sequence> {};

TEST_P(PairingSequence, AnswersInOrderAndTrustsNothing) {
  fleet->pair_answer = outcome();
  Session& s = greeted();
  ask(s, ClientMsg::PairPeer{1, kOther, "12345678"});
  // The wait falls between the pairing and the first step; the steps themselves take no time.
  clock.advance(GetParam().wait);
  for (const auto& [msg, expected] : GetParam().steps) {
    // pair and pair_at share one answer. It has to be good for the pairing above, so it is turned
    // into a failure only when the second attempt is about to run.
    if (std::holds_alternative<ClientMsg::PairPeerAt>(msg)) fleet->pair_answer = fail("dialling 10.0.0.9");
    EXPECT_EQ(ask(s, msg), expected);
  }
  EXPECT_FALSE(fleet->trusted);
  EXPECT_FALSE(s.pending_exchange());
}

// A pending exchange gets one chance. Confirming another node uses it up, and the right node then
// finds nothing; a reject drops it even when it names a different node; a new attempt that fails
// drops it too. At exactly 600 seconds the words are already too old.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingSequence,
    ::testing::Values(
        Sequence{"another node, then the right one",
                 std::chrono::seconds(0),
                 {{ClientMsg::ConfirmPairing{2, kSelf, false}, decision(2, kSelf, false, kNotThatMachine)},
                  {ClientMsg::ConfirmPairing{3, kOther, false}, decision(3, kOther, false, kNoExchange)}}},
        Sequence{"600 seconds later",
                 std::chrono::seconds(600),
                 {{ClientMsg::ConfirmPairing{2, kOther, false}, decision(2, kOther, false, kWordsTooOld)},
                  {ClientMsg::ConfirmPairing{3, kOther, false}, decision(3, kOther, false, kNoExchange)}}},
        Sequence{"rejected, then confirmed",
                 std::chrono::seconds(0),
                 {{ClientMsg::RejectPairing{2, kSelf}, decision(2, kSelf, false, "")},
                  {ClientMsg::RejectPairing{3, kOther}, decision(3, kOther, false, kNothingToReject)},
                  {ClientMsg::ConfirmPairing{4, kOther, false}, decision(4, kOther, false, kNoExchange)}}},
        Sequence{"a failed pairing drops the earlier one",
                 std::chrono::seconds(0),
                 {{ClientMsg::PairPeerAt{2, "10.0.0.9", "87654321"},
                   ServerMsg{ServerMsg::PairAtResult{2, std::nullopt, "", "", false, std::nullopt, "dialling 10.0.0.9"}}},
                  {ClientMsg::ConfirmPairing{3, kOther, false}, decision(3, kOther, false, kNoExchange)}}}),
    nimbrel::testing::NameBy<&Sequence::name>{});

TEST_F(Requests, JustBeforeTheDeadlineTheWordsStillCount) {
  fleet->pair_answer = outcome();
  Session& s = greeted();
  ask(s, ClientMsg::PairPeerAt{1, "spark-2.local", "12345678"});
  // One nanosecond short of the limit. With the table row that waits the full 600 seconds, this
  // pins the deadline: accepted before it, refused at it.
  clock.advance(std::chrono::seconds(600) - std::chrono::nanoseconds(1));
  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{2, kOther, false}), decision(2, kOther, true, ""));
  // The false in the confirmation is passed on, so the machine is trusted without the control
  // grant.
  EXPECT_FALSE(fleet->trusted_as_controller);
}

TEST_F(Requests, PairAtAnswersWithWhatTheExchangeFound) {
  fleet->pair_answer = outcome();
  Session& s = greeted();
  // The node, name and address in the reply come from the exchange and not from the typed target,
  // which is handed to the fleet as written.
  EXPECT_EQ(ask(s, ClientMsg::PairPeerAt{1, "spark-2.local:34334", "12345678"}),
            (ServerMsg{ServerMsg::PairAtResult{1, kOther, "spark-2", "10.0.0.2", true, "tulip-anchor-seven", ""}}));
  EXPECT_EQ(fleet->calls, std::vector<std::string>{"pair_at spark-2.local:34334 12345678"});
}

TEST_F(Requests, AFailedPairingGivesTheWholeChain) {
  // context() puts its text in front, so the browser reads the chain from the outside in: what was
  // being done, then why it failed.
  fleet->pair_answer = std::unexpected(Error("wrong code").context("pairing with bbbb-cccc-dddd-dddd"));
  EXPECT_EQ(ask(greeted(), ClientMsg::PairPeer{1, kOther, "12345678"}),
            (ServerMsg{ServerMsg::PairResult{1, kOther, false, std::nullopt,
                                             "pairing with bbbb-cccc-dddd-dddd: wrong code"}}));
}

TEST_F(Requests, APinThatCannotBeWrittenNamesOnlyTheOutermostMessage) {
  fleet->pair_answer = outcome();
  // Two messages deep on purpose: the reply below has to contain "writing peers.json" and leave
  // out the system's own text beneath it.
  fleet->trust_answer = std::unexpected(Error("Permission denied (os error 13)").context("writing peers.json"));
  Session& s = greeted();
  ask(s, ClientMsg::PairPeer{1, kOther, "12345678"});
  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{2, kOther, false}),
            decision(2, kOther, false,
                     "the exchange completed but the pin could not be written: writing peers.json. This machine "
                     "does not trust bbbb-cccc-dddd-dddd \u2014 pair again once that is fixed."));
  // The failed write has used up the exchange as well, so confirming again is no way to retry; the
  // machines have to pair anew, as the message says.
  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{3, kOther, false}), decision(3, kOther, false, kNoExchange));
}

TEST_F(Requests, WithoutAFleetViewPairingIsNotReady) {
  Session& s = greeted({.fleet = false});
  EXPECT_EQ(ask(s, ClientMsg::PairPeer{1, kOther, "1"}), error(1, AgentError::NotReady{}));
  EXPECT_EQ(ask(s, ClientMsg::PairPeerAt{2, "h", "1"}), error(2, AgentError::NotReady{}));
  // Nothing can be pending without a fleet: the first check answers.
  EXPECT_EQ(ask(s, ClientMsg::ConfirmPairing{3, kOther, false}), decision(3, kOther, false, kNoExchange));
  EXPECT_EQ(ask(s, ClientMsg::UnpairPeer{4, kOther}), error(4, AgentError::NotReady{}));
}

TEST_F(Requests, UnpairingAnswersAndLeavesAPendingExchangeAlone) {
  fleet->pair_answer = outcome();
  Session& s = greeted();
  ask(s, ClientMsg::PairPeer{1, kOther, "12345678"});
  // After an unpair the reply says trusted = false in either case. The detail tells the two apart:
  // empty when a pairing was removed, a sentence when there was none.
  EXPECT_EQ(ask(s, ClientMsg::UnpairPeer{2, kVia}), decision(2, kVia, false, ""));
  fleet->unpair_answer = false;
  EXPECT_EQ(ask(s, ClientMsg::UnpairPeer{3, kVia}), decision(3, kVia, false, "that node was not paired"));
  fleet->unpair_answer = std::unexpected(Error("Is a directory (os error 21)").context("reading peers.json"));
  // Unlike a failed pin, a failed unpair gives the whole chain, outermost message first.
  EXPECT_EQ(ask(s, ClientMsg::UnpairPeer{4, kVia}),
            error(4, AgentError::InvalidMessage{"reading peers.json: Is a directory (os error 21)"}));
  // The exchange with kOther is still open, as the three requests above were about another node.
  EXPECT_TRUE(s.pending_exchange());
}

// ---- join codes

TEST(InvitationAddresses, OwnAddressesByClassKeepingTheListingOrderWithin) {
  const std::vector<NodeDescriptor> nodes{
      row(kOther, false, {address("10.9.9.9", LinkClass::InfiniBand)}),
      row(kSelf, true,
          {address("192.168.1.2", LinkClass::Ethernet), address("127.0.0.1", LinkClass::Loopback),
           address("172.17.0.1", LinkClass::Virtual), address("fe80::1", LinkClass::Unverified),
           address("10.1.0.2", LinkClass::InfiniBand), address("192.168.5.2", LinkClass::Wireless),
           address("10.0.0.2", LinkClass::Ethernet), address("10.2.0.2", LinkClass::Roce)}),
  };
  EXPECT_EQ(invitation_addresses(nodes), (std::vector<std::string>{"10.1.0.2", "10.2.0.2", "192.168.1.2", "10.0.0.2",
                                                                    "192.168.5.2", "fe80::1"}));
  // With no local row there is nothing to offer, and the result is an empty list.
  EXPECT_TRUE(invitation_addresses({nodes[0]}).empty());
}

TEST_F(Requests, MintingBeforeThePeerListenerWarnsAndMintsAllTheSame) {
  fleet->listing = {row(kSelf, true,
                        {address("10.1.0.2", LinkClass::InfiniBand), address("127.0.0.1", LinkClass::Loopback),
                         address("192.168.1.2", LinkClass::Ethernet), address("10.0.0.2", LinkClass::Ethernet)})};
  Session& s = greeted();
  const ServerMsg got = ask(s, ClientMsg::MintJoinCode{1, true});
  // The loopback address is gone from the listing set above and the rest keep their order. The 600
  // is the number of seconds for which the code is offered.
  EXPECT_EQ(got, (ServerMsg{ServerMsg::JoinInvitation{1, "77777777", {"10.1.0.2", "192.168.1.2", "10.0.0.2"}, 600}}));
  EXPECT_TRUE(window->is_open());
  // The port holder still says that nothing is accepting, so the warning is written, but the code
  // is minted and the window opened regardless.
  EXPECT_EQ(logged(),
            "warning: minting a join code while this machine's peer channel is not accepting on 34334. Until it is, "
            "nothing can complete this join \u2014 the far machine will see \"Connection refused\".\n");

  accepting->store(34334);
  EXPECT_EQ(ask(s, ClientMsg::MintJoinCode{2, false}),
            (ServerMsg{ServerMsg::JoinInvitation{2, "77777777", {"10.1.0.2", "192.168.1.2", "10.0.0.2"}, 600}}));
  // logged() returns the whole file each time, so a size of one warning and its line break shows
  // that the second mint wrote nothing.
  EXPECT_EQ(logged().size(), std::string_view(not_accepting_warning(34334)).size() + 1);  // no second line
}

TEST_F(Requests, RevokingAlwaysAnswersAnEmptyInvitation) {
  accepting->store(34334);
  // The same reply is expected with no code open, with one just minted and with no window at all,
  // so a browser can revoke without knowing the state. The three requests share id 3 for that
  // reason.
  const ServerMsg empty{ServerMsg::JoinInvitation{3, std::nullopt, {}, 0}};
  Session& s = greeted();
  EXPECT_EQ(ask(s, ClientMsg::RevokeJoinCode{3}), empty);
  ask(s, ClientMsg::MintJoinCode{1, false});
  EXPECT_EQ(ask(s, ClientMsg::RevokeJoinCode{3}), empty);
  // The equal replies cannot show whether the open code was really withdrawn, so the window itself
  // is asked.
  EXPECT_FALSE(window->is_open());
  EXPECT_EQ(ask(greeted({.window = false}), ClientMsg::RevokeJoinCode{3}), empty);
}

TEST_F(Requests, MintingWithoutAWindowOrAFleet) {
  // With a port stored no warning is due, which lets the last line of this test demand an empty
  // log.
  accepting->store(34334);
  // Without a window no code can be made, so this is an error; a missing fleet merely leaves the
  // address list empty.
  EXPECT_EQ(ask(greeted({.window = false}), ClientMsg::MintJoinCode{1, false}), error(1, AgentError::NotReady{}));
  // No fleet: no addresses to offer.
  EXPECT_EQ(ask(greeted({.fleet = false}), ClientMsg::MintJoinCode{2, false}),
            (ServerMsg{ServerMsg::JoinInvitation{2, "77777777", {}, 600}}));
  EXPECT_EQ(logged(), "");
}

TEST(LogLines, DefaultAndCap) {
  // Zero stands for no wish and gives the default, while 1 is taken at its word. 501 is the first
  // value that the cap of 500 changes.
  EXPECT_EQ(log_lines(0), 200u);
  EXPECT_EQ(log_lines(1), 1u);
  EXPECT_EQ(log_lines(501), 500u);
}

}  // namespace
}  // namespace nimbrel::agent::session
