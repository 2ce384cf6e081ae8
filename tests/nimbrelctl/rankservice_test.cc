/*
 * Checks how DockerRankService lets a node take part in a launch: it reserves the node for one
 * epoch, starts the reserved container, answers whether it runs, and stops it. Docker, the TCP
 * probe and the time are scripted, so the tests can read the exact commands and move the clock
 * past a reservation's lapse. Most of them prepare an epoch, change one condition, and then use
 * start to find out whether the reservation still stands. Changes to the fixture's plain fields
 * reach the service only through rebuild(), while the runner and the probe are shared and can be
 * scripted at any point.
 */
#include "nimbrelctl/rankservice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-agent/fabric/linux.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::cli::rankservice {
namespace {

using cluster::PrepareReply;
using cluster::RankAssignment;
using namespace std::chrono_literals;
using protocol::LinkClass;
using protocol::NodeAddress;
using testing::exited;
using testing::FakeClock;
using testing::ScriptedRunner;
using testing::TempDir;

// Answers every TCP probe the same way and remembers what was asked. A
// test may hook the moment a probe is made.
class ScriptedProbe final : public rendezvous::Reachability {
 public:
  // False unless a test says otherwise, so a rendezvous outside this node's subnets is refused by
  // default.
  bool answer = false;
  // Runs after the question was recorded and before the answer is read, on the thread that asked.
  // A hook that blocks therefore holds the prepare in the middle of its checks.
  std::function<void()> on_ask;
  // Mutable because the interface asks through a const method.
  mutable std::vector<std::string> asked;

  bool answers(std::string_view addr, std::uint16_t port) const override {
    asked.push_back(fmt::format("{}:{}", addr, port));
    if (on_ask) on_ask();
    return answer;
  }
};

// Exactly two nodes, which rank 1 of 2 fits. The alpha_note key maps to no engine option, so a
// preview has to list it as unmapped.
constexpr const char* kPairRecipe =
    "model: org/pair-model\n"
    "container: img:1\n"
    "runtime: nimbrel\n"
    "min_nodes: 2\n"
    "max_nodes: 2\n"
    "defaults:\n"
    "  port: 8000\n"
    "  alpha_note: kept for people\n";

const std::vector<NodeAddress> kOwn = {
    {"enp1s0f1np1", "10.60.0.2", 24, LinkClass::Roce, 200000, true},
    {"eno1", "192.168.1.20", 24, LinkClass::Ethernet, 1000, false},
};

// Keeps three results apart in one text: the call itself failed, the node refused, or it is
// prepared.
std::string reason_of(const Result<PrepareReply>& r) {
  if (!r) return "call failed: " + r.error().joined();
  if (const auto* refused = std::get_if<PrepareReply::Refused>(&r->value)) return refused->reason;
  return "prepared";
}

// A started container's name, or the failure's whole text.
std::string outcome(const Result<std::string>& started) {
  return started ? *started : "failed: " + started.error().joined();
}

// The "-e" values of a docker argument vector.
std::map<std::string, std::string> env_of(const std::vector<std::string>& argv) {
  std::map<std::string, std::string> env;
  // Stops one short of the end because each "-e" is read together with the argument after it, so a
  // trailing "-e" without a value is ignored.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-e") continue;
    const std::string& kv = argv[i + 1];
    // Splits at the first "=", so a value may hold more of them: "A=b=c" gives b=c under A. When a
    // key is repeated, the last one wins.
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  return env;
}

// Public, so that the case tables can arrange the fixture.
class RankServiceTest : public ::testing::Test {
 public:
  // The order matters: the recipe file and its registry have to be there before the service is
  // built, and the hash can only be asked of a finished service.
  RankServiceTest() {
    dir.write("lab/recipes/pair.yaml", kPairRecipe);
    core::RemoteRegistry lab;
    lab.name = "lab";
    lab.url = "file:///srv/lab";
    lab.path = dir.path() / "lab";
    registries.remotes.push_back(std::move(lab).with_fs(std::make_shared<core::io::StdFileSystem>()));
    rebuild();
    hash = *service->recipe_hash("pair");
  }

  // Gathers the fixture's current fields into what a service is built from. Runner and probe go in
  // as shared pointers, so a test can go on scripting them after the service exists.
  Inputs inputs() const {
    return Inputs{
        .registries = registries,
        .host = core::HostSnapshot{"/home/u", "/home/u/.cache/huggingface", {}, std::pair(1000u, 1000u)},
        .addresses = addresses,
        .cannot_launch = cannot_launch,
        .profiles = core::docker::builtin_profiles(),
        .runner = runner,
        .reachability = probe,
        .rdma_devices = rdma,
        .addresses_now = addresses_now,
    };
  }
  // Replaces the service, and any reservation the old one held goes with it.
  void rebuild() { service = std::make_unique<DockerRankService>(inputs(), clock); }

  // A valid assignment for rank 1 of 2 with this node's own recipe hash, so a test has to change
  // only the part it is about.
  RankAssignment assignment(std::string master_addr = "10.60.0.1") const {
    return RankAssignment{protocol::NodeId{}, 1, 2, std::move(master_addr), 29500, "pair", hash, {}};
  }

  TempDir dir;
  core::RegistrySet registries;
  std::vector<NodeAddress> addresses = kOwn;
  // Empty by default; only the test about renumbered machines sets it.
  std::function<Result<std::vector<NodeAddress>>()> addresses_now;
  std::optional<std::string> cannot_launch;
  std::map<std::string, std::string> rdma;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  // Declared before the service, which is given this clock and must be destroyed before it.
  FakeClock clock;
  std::unique_ptr<DockerRankService> service;
  std::string hash;
};

// ---------------------------------------------------------------- the reservation

TEST_F(RankServiceTest, PreparingTheSameEpochAgainRestartsTheLapse) {
  EXPECT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  clock.advance(300s);
  EXPECT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  clock.advance(400s);  // 700 s after the first prepare, 400 s after the second
  // The lifetime is 600 s. Counted from the second prepare 200 s are left; counted from the first
  // it would have lapsed 100 s ago and B would be accepted.
  EXPECT_EQ(reason_of(service->prepare("B", assignment())),
            "this node is already reserved for a launch of pair; that reservation lapses in 200s, unless that "
            "launch starts or releases it sooner: start another launch after that");
}

TEST_F(RankServiceTest, AnotherEpochIsRefusedWithTheSecondsLeftUntilTheReservationLapses) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  runner->ran.clear();
  // Leaves 499.3 s of the 600, which is reported as 499: the part of a second is cut off.
  clock.advance(100700ms);
  EXPECT_EQ(reason_of(service->prepare("B", assignment())),
            "this node is already reserved for a launch of pair; that reservation lapses in 499s, unless that "
            "launch starts or releases it sooner: start another launch after that");
  // The reservation is looked at before docker, so a node that is taken refuses without running
  // anything.
  EXPECT_TRUE(runner->ran.empty()) << "a refused prepare asked docker";

  // Brings the total to exactly 600 s. The reservation has lapsed at that moment, not only after
  // it.
  clock.advance(600s - 100700ms);
  EXPECT_EQ(reason_of(service->prepare("B", assignment())), "prepared");
  // The error names B as the holder, which shows that B's prepare took the place of A's
  // reservation.
  auto a = service->start("A");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "this node is holding a reservation for B, not A");
}

TEST_F(RankServiceTest, ALapsedReservationIsGoneEvenWhenTheNewPrepareFailsLater) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  // Moves to the exact moment of the lapse, so B gets past the reservation check and fails at
  // docker.
  clock.advance(kReservationLifetime);
  runner->answer("docker info", exited(1, "", "Cannot connect to the Docker daemon"));
  EXPECT_EQ(reason_of(service->prepare("B", assignment())), "the container runtime is not answering on this node");
  auto a = service->start("A");
  ASSERT_FALSE(a);
  // The text says that there is no reservation at all. A's was dropped although B did not get one
  // either, so the node is free for the next launch.
  EXPECT_EQ(a.error().message(), "this node has no reservation for A; prepare first");
}

TEST_F(RankServiceTest, AFailedLaterCheckOfTheSameEpochKeepsItsReservation) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  RankAssignment other_hash = assignment();
  other_hash.recipe_hash = "0000";
  // The same epoch passes the reservation check and fails on the hash. The start below still
  // works, so a failed repeat does not undo the prepare that succeeded.
  EXPECT_NE(reason_of(service->prepare("A", other_hash)), "prepared");
  EXPECT_EQ(outcome(service->start("A")), "nimbrel-pair-rank1");
}

TEST_F(RankServiceTest, StartRunsTheReservedCommandEvenAfterTheLapse) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  // A prepare asks docker just for its version. Nothing is pulled or created until the start.
  ASSERT_EQ(runner->commands(), std::vector<std::string>{"docker info --format {{.ServerVersion}}"});
  EXPECT_EQ(runner->ran[0].limits, DockerLimits{}.probe);
  const std::string shown = service->preview(assignment())->command;
  runner->ran.clear();
  // Far beyond the 600 s. The lapse only lets another epoch take the node; as long as none has,
  // the holder may still start.
  clock.advance(1h);
  EXPECT_EQ(outcome(service->start("A")), "nimbrel-pair-rank1");
  // Removal comes first so that a container left over under the same name cannot make the run fail
  // with a conflict.
  ASSERT_EQ(runner->ran.size(), 2u);
  EXPECT_EQ(runner->commands()[0], "docker rm -f nimbrel-pair-rank1");
  EXPECT_EQ(runner->ran[0].limits, DockerLimits{}.remove);
  EXPECT_EQ(runner->ran[1].limits, DockerLimits{}.run) << "a pull may take minutes";
  const std::vector<std::string>& run = runner->ran[1].argv;
  ASSERT_GE(run.size(), 2u);
  EXPECT_EQ(run[1], "run");
  const std::string joined = runner->commands()[1];
  for (const char* piece : {"--name nimbrel-pair-rank1", "--rank 1 --world-size 2", "--master-addr 10.60.0.1",
                            "--master-port 29500", "io.nimbrelctl.recipe=pair"})
    EXPECT_NE(joined.find(piece), std::string::npos) << piece << " missing from " << joined;
  EXPECT_NE(shown.find("--rank 1 --world-size 2"), std::string::npos) << shown;
}

TEST_F(RankServiceTest, AFailingDockerRunStillConsumesTheReservation) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  // A removal that finds no container is the normal case and must not stop the run that follows
  // it.
  runner->answer("docker rm", exited(1, "", "Error response from daemon: No such container: nimbrel-pair-rank1"));
  runner->answer("docker run", exited(125, "", "docker: Error response from daemon: Conflict.\n\n"));
  auto first = service->start("A");
  ASSERT_FALSE(first);
  // The two line breaks at the end of docker's message are trimmed.
  EXPECT_EQ(first.error().message(), "docker run exited 125: docker: Error response from daemon: Conflict.");
  // A second start must not run docker again. The reservation was used up by the first attempt
  // although that failed, so the head has to prepare anew.
  auto second = service->start("A");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "this node has no reservation for A; prepare first");
}

TEST_F(RankServiceTest, DockerThatCannotRunFailsTheStartWithItsCause) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  // Here docker did not run at all, unlike an exit code of its own, so the error carries a context
  // in front of its cause.
  runner->answer("docker run", fail(Error("failed to run `docker`")));
  auto got = service->start("A");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().joined(), "starting the rank: failed to run `docker`");
}

// A head that stopped in the middle of its commit asks, once restarted, to
// stop a rank whose `docker run` is still under way here. Nothing is there to
// remove yet, but the run may create it any moment: the stop is refused, so
// that the head asks again, until the run has returned.
TEST_F(RankServiceTest, AStopWhileTheRanksStartIsUnderWayIsRefused) {
  // The scripted runner, but `docker run` waits for the test.
  class HeldRun final : public core::io::ProcessRunner {
   public:
    explicit HeldRun(std::shared_ptr<ScriptedRunner> inner) : inner_(std::move(inner)) {}
    // Tells the test that docker run has been reached. It is mutable because run_bounded is const.
    mutable std::promise<void> entered;
    std::promise<void> gate;
    Result<core::io::ProcessOutput> run(const std::vector<std::string>& argv) const override { return inner_->run(argv); }
    Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const override {
      return inner_->run_streaming(argv);
    }
    Result<core::io::ProcessOutput> run_bounded(const std::vector<std::string>& argv,
                                                const core::io::RunLimits& limits) const override {
      // Holds back only docker run. The removal before it passes straight through, and so would
      // one made by a stop.
      if (argv.size() > 1 && argv[1] == "run") {
        entered.set_value();
        (void)gate_opened.wait_for(10s);
      }
      return inner_->run_bounded(argv, limits);
    }
    std::unique_ptr<core::io::StartedChild> start_bounded(const std::vector<std::string>& argv,
                                                          const core::io::RunLimits& limits) const override {
      return inner_->start_bounded(argv, limits);
    }
    // Has to be declared after gate, because members are initialised in that order and this one
    // takes its future from it.
    std::shared_future<void> gate_opened = gate.get_future().share();

   private:
    std::shared_ptr<ScriptedRunner> inner_;
  };
  auto held = std::make_shared<HeldRun>(runner);
  Inputs in = inputs();
  in.runner = held;
  service = std::make_unique<DockerRankService>(std::move(in), clock);

  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  // Starts out as a failure, so a start that never stored its result cannot pass for a success.
  Result<std::string> started = fail("not run");
  std::thread start([&] { started = service->start("A"); });
  // The stop must come while docker run is held, so the test waits for the signal. The limit of 10
  // s turns a start that never gets there into a failed check instead of a hang.
  const bool running = held->entered.get_future().wait_for(10s) == std::future_status::ready;
  auto during = service->stop("nimbrel-pair-rank1");
  // The gate is opened and the thread joined before any assertion that could return early:
  // destroying a thread that is still joinable would end the whole test program.
  held->gate.set_value();
  start.join();
  ASSERT_TRUE(running) << "the start never ran docker";

  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().joined(),
            "nimbrel-pair-rank1 is still being started here: its `docker run` has not returned, so there is nothing to "
            "remove yet; ask again once it has");
  EXPECT_EQ(outcome(started), "nimbrel-pair-rank1");
  runner->ran.clear();
  // The same request succeeds now that the run has returned, which is what the refusal told the
  // head to wait for.
  EXPECT_TRUE(service->stop("nimbrel-pair-rank1"));
  EXPECT_EQ(runner->commands(), std::vector<std::string>{"docker rm -f nimbrel-pair-rank1"});
}

TEST_F(RankServiceTest, OnlyTheHeldEpochStartsOrReleases) {
  ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
  auto b = service->start("B");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "this node is holding a reservation for A, not B");
  // Releasing an epoch that holds nothing here is reported as success, so an abort can be sent
  // without knowing what this node holds.
  ASSERT_TRUE(service->release("B"));
  ASSERT_TRUE(service->release("A"));
  auto a = service->start("A");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "this node has no reservation for A; prepare first");
  // The clock has not moved since A's prepare, so only the release can have freed the node.
  EXPECT_EQ(reason_of(service->prepare("B", assignment())), "prepared") << "a released node is free at once";
}

TEST_F(RankServiceTest, APrepareThatLosesTheRaceToAnotherEpochIsRefused) {
  // A probes a rendezvous off this node's subnets; while it waits, B (whose
  // rendezvous is local) prepares and stores its reservation.
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  probe->answer = true;
  // The hook may run only once, since a second set_value would throw. That holds because B's
  // rendezvous is on a local subnet and is therefore not probed.
  probe->on_ask = [&] {
    entered.set_value();
    (void)opened.wait_for(10s);
  };
  Result<PrepareReply> reply_a = fail("not run");
  std::thread a([&] { reply_a = service->prepare("A", assignment("10.99.0.1")); });
  const bool a_waits = entered.get_future().wait_for(10s) == std::future_status::ready;
  // Runs on the test's own thread while A is held in its probe. It can only return if A does not
  // keep the reservation locked during the probe.
  Result<PrepareReply> reply_b = service->prepare("B", assignment());
  // Opens the gate and joins before the first assertion, because an early return would destroy a
  // running thread.
  gate.set_value();
  a.join();
  ASSERT_TRUE(a_waits) << "A never reached its probe";

  EXPECT_EQ(reason_of(reply_b), "prepared");
  // A found the node free when it began, so the reservation has to be checked again before A
  // stores its own. The full 600 s are those of B's reservation, as the clock stood still.
  EXPECT_EQ(reason_of(reply_a),
            "this node is already reserved for a launch of pair; that reservation lapses in 600s, unless that "
            "launch starts or releases it sooner: start another launch after that");
  EXPECT_EQ(outcome(service->start("B")), "nimbrel-pair-rank1");
}

// ---------------------------------------------------------------- refusals

TEST_F(RankServiceTest, EachRefusalLeavesNoReservation) {
  // One condition per row. The arrange function gets the fixture as an argument, so a row can
  // script the runner or the probe that the loop has just replaced.
  struct Case {
    std::string what;
    std::function<void(RankServiceTest&, RankAssignment&)> arrange;
    std::string reason;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // The expected text comes from the function that explains a rendezvous out of reach, so this
  // test checks that it is passed on and not how it is worded.
  const std::string explained = rendezvous::explain("10.99.0.1", kOwn);
  const std::vector<Case> cases = {
      {"this node cannot launch",
       [](RankServiceTest& t, RankAssignment&) { t.cannot_launch = "the docker daemon did not answer: boom"; },
       "this node cannot run models: the docker daemon did not answer: boom"},
      {"the docker probe exits non-zero",
       [](RankServiceTest& t, RankAssignment&) { t.runner->answer("docker info", exited(1)); },
       "the container runtime is not answering on this node"},
      {"the docker probe cannot run",
       [](RankServiceTest& t, RankAssignment&) {
         t.runner->answer("docker info", fail(Error("failed to run `docker`")));
       },
       "the container runtime is not answering on this node"},
      {"the rendezvous is off every subnet and does not answer",
       [](RankServiceTest&, RankAssignment& a) { a.master_addr = "10.99.0.1"; }, explained},
      {"a recipe this node does not ship", [](RankServiceTest&, RankAssignment& a) { a.recipe = "nope"; },
       "this node does not ship recipe nope: ", true},
      {"the head's hash differs", [](RankServiceTest&, RankAssignment& a) { a.recipe_hash = "feed"; },
       "recipe pair differs between nodes: head has feed, this node has " + hash +
           ". Update both to the same nimbrelctl before launching."},
      {"the head sent no hash", [](RankServiceTest&, RankAssignment& a) { a.recipe_hash.clear(); },
       "recipe pair differs between nodes: head has (none sent), this node has " + hash +
           ". Update both to the same nimbrelctl before launching."},
      {"settings this node refuses",
       [](RankServiceTest&, RankAssignment& a) {
         // Two bad settings in one assignment: the refusal has to name both, so that an operator
         // need not repair them one launch at a time.
         a.settings = {{"bogus", 1}, {"max_batch_size", 999}};
       },
       "this node will not accept those settings: `bogus` is not a setting this agent understands; `max_batch_size` "
       "must be between 1 and 256"},
      {"a recipe environment key holding `=`",
       [](RankServiceTest& t, RankAssignment& a) {
         t.probe->answer = true;
         t.dir.write("lab/recipes/online.yaml", std::string(kPairRecipe) + "env:\n  \"HF_HUB_OFFLINE=0\": \"\"\n");
         a.recipe = "online";
         // The recipe was written after the fixture's hash was taken, so its own hash is needed to
         // pass the comparison and get as far as rendering.
         a.recipe_hash = *t.service->recipe_hash("online");
       },
       "rendering rank 1 of online: online: a recipe may not set \"HF_HUB_OFFLINE=0\". ", true},
      {"a rendezvous that is no IP address cannot be rendered",
       [](RankServiceTest& t, RankAssignment& a) {
         // A host name lies on no subnet, so the probe has to answer or the prepare would be
         // refused before the rendering that this row is about.
         t.probe->answer = true;
         a.master_addr = "head.local";
       },
       "rendering rank 1 of pair: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous row arranged. Without this, the first row's reason would go on
    // refusing all the others.
    cannot_launch.reset();
    runner = std::make_shared<ScriptedRunner>();
    probe = std::make_shared<ScriptedProbe>();
    RankAssignment a = assignment();
    // Arranged before the rebuild, because the service is built from cannot_launch as it stands
    // then.
    c.arrange(*this, a);
    rebuild();
    const std::string got = reason_of(service->prepare("E", a));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.reason)) << got;
    } else {
      EXPECT_EQ(got, c.reason);
    }
    // A start of the same epoch is the way to see from outside whether anything was reserved.
    EXPECT_FALSE(service->start("E")) << "a refused prepare left a reservation";
    if (cannot_launch) {
      EXPECT_TRUE(runner->ran.empty()) << "a node that cannot launch asked docker";
    }
  }
}

TEST_F(RankServiceTest, ARendezvousOnALocalSubnetIsNeverProbed) {
  EXPECT_EQ(reason_of(service->prepare("A", assignment("10.60.0.1"))), "prepared");
  // The probe would have answered no here, so being prepared shows that the subnet alone decided.
  EXPECT_TRUE(probe->asked.empty());
  ASSERT_TRUE(service->release("A"));

  probe->answer = true;
  EXPECT_EQ(reason_of(service->prepare("A", assignment("10.99.0.1"))), "prepared");
  // Off the subnets, the probe's yes is enough, and it was asked once, with the assignment's own
  // port.
  EXPECT_EQ(probe->asked, std::vector<std::string>{"10.99.0.1:29500"});
}

// The addresses this node holds at the prepare decide, not those its agent
// read when it started: a machine renumbered since may neither host a
// rendezvous at an address it gave up nor join one it can no longer reach.
TEST_F(RankServiceTest, APrepareLooksAtTheAddressesThisNodeHoldsNow) {
  const std::string restart = "restart the agent once the network is up, then launch again.";
  const std::vector<NodeAddress> elsewhere = {{"enp1s0f1np1", "10.61.0.12", 24, LinkClass::Roce, 200000, true}};
  struct Case {
    std::string what;
    // A Result, so that one row can stand for a machine whose interfaces cannot be read.
    Result<std::vector<NodeAddress>> now;
    // Rank 0 hosts the rendezvous and has to hold that very address. Another rank only has to
    // reach it.
    std::uint16_t rank;
    std::string master;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the head holds the rendezvous", kOwn, 0, "10.60.0.2", "prepared"},
      {"the head holds it, written otherwise",
       std::vector<NodeAddress>{{"eno1", "fd00:7d:0:0::2", 64, LinkClass::Ethernet, 1000, false}}, 0, "fd00:7d::2",
       "prepared"},
      {"the head was renumbered on the same subnet",
       std::vector<NodeAddress>{{"enp1s0f1np1", "10.60.0.12", 24, LinkClass::Roce, 200000, true}}, 0, "10.60.0.2",
       "this node does not hold 10.60.0.2, the rendezvous address its launch was planned with: its agent read this "
       "machine's addresses when it started, and they have changed since. Restart the agent once the network is up, "
       "then launch again."},
      {"a rank renumbered on the same subnet", std::vector<NodeAddress>{{"enp1s0f1np1", "10.60.0.12", 24,
                                                                         LinkClass::Roce, 200000, true}},
       1, "10.60.0.1", "prepared"},
      {"a rank moved off the rendezvous's subnet", elsewhere, 1, "10.60.0.1",
       rendezvous::explain("10.60.0.1", elsewhere) + " This machine's addresses have changed since its agent "
                                                      "started: " + restart},
      {"a rank whose addresses cannot be read now", fail("reading the interfaces: Permission denied"), 1,
       "10.60.0.1", "prepared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's start addresses stay at kOwn, so a row differs only in what is read at the
    // prepare.
    addresses_now = [now = c.now] { return now; };
    rebuild();
    RankAssignment a = assignment(c.master);
    a.rank = c.rank;
    EXPECT_EQ(reason_of(service->prepare("A", a)), c.reason);
    ASSERT_TRUE(service->release("A"));
  }
}

// ---------------------------------------------------------------- rendering

TEST_F(RankServiceTest, TheCollectiveIsBoundToTheFirstOwnAddressOnTheRendezvousNetwork) {
  // A small tree with one network interface under each RDMA device. Reading it gives the map from
  // interface to device that the service is handed below.
  TempDir sys;
  sys.write("mlx5_0/device/net/enp1s0f0np0/.keep", "");
  sys.write("mlx5_1/device/net/enp1s0f1np1/.keep", "");
  struct Case {
    std::string what;
    std::vector<NodeAddress> own;
    std::optional<std::string> iface;
    std::optional<std::string> device;
  };
  const std::vector<Case> cases = {
      {"the first qualifying address, with its RDMA device; no name or no prefix never binds",
       {{"", "10.60.0.9", 24, LinkClass::Roce, {}, false},
        {"enp9s0", "10.60.0.7", 0, LinkClass::Roce, {}, false},
        {"enp1s0f1np1", "10.60.0.2", 24, LinkClass::Roce, {}, true},
        {"enp1s0f0np0", "10.60.0.3", 24, LinkClass::Roce, {}, true}},
       "enp1s0f1np1",
       "mlx5_1"},
      {"an interface without an RDMA device", {{"eno1", "10.60.0.4", 16, LinkClass::Ethernet, {}, false}}, "eno1", {}},
      {"no address on the rendezvous network", {{"eno1", "192.168.1.20", 24, LinkClass::Ethernet, {}, false}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    addresses = c.own;
    rdma = agent::fabric::on_linux::rdma_devices_by_interface(sys.path());
    runner = std::make_shared<ScriptedRunner>();
    // Needed for the last row, whose own address is not on the rendezvous's subnet: without an
    // answer it would be refused before a command was rendered.
    probe->answer = true;
    rebuild();
    ASSERT_EQ(reason_of(service->prepare("A", assignment())), "prepared");
    ASSERT_TRUE(service->start("A"));
    // The last command is the docker run, since the removal comes before it.
    const auto env = env_of(runner->ran.back().argv);
    // Tells a variable that is not set from one set to an empty text; an interface that cannot be
    // bound must leave the variable out.
    auto value = [&](const char* key) -> std::optional<std::string> {
      auto it = env.find(key);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(value("NCCL_SOCKET_IFNAME"), c.iface);
    EXPECT_EQ(value("NCCL_IB_HCA"), c.device);
    // Expected in all three rows, so leaving out the interface or the device does not take the
    // rest of the cluster settings away.
    EXPECT_EQ(value("NCCL_IB_DISABLE"), "0") << "the cluster environment itself is kept";
  }
}

TEST_F(RankServiceTest, PreviewShowsTheCommandAndTheUnmappedKeysAndReservesNothing) {
  auto got = service->preview(assignment());
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_NE(got->command.find("--rank 1 --world-size 2 --master-addr 10.60.0.1 --master-port 29500"), std::string::npos)
      << got->command;
  // The preview goes through the same binding as a start: this is the interface in kOwn that
  // shares a subnet with 10.60.0.1.
  EXPECT_NE(got->command.find("NCCL_SOCKET_IFNAME=enp1s0f1np1"), std::string::npos) << got->command;
  EXPECT_EQ(got->unmapped, std::vector<std::string>{"alpha_note"});
  // A preview asks docker nothing, so it also works while the container runtime is down.
  EXPECT_TRUE(runner->ran.empty());
  EXPECT_FALSE(service->start("preview"));

  RankAssignment unknown = assignment();
  unknown.recipe = "nope";
  auto missing = service->preview(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this node does not ship recipe nope");
  // The outer message says what this means for the node, and the cause keeps why the recipe could
  // not be resolved.
  EXPECT_NE(missing.error().cause(), nullptr) << "the resolution error is the cause";
}

TEST_F(RankServiceTest, RecipePortAndNodeRange) {
  struct Case {
    std::string name;
    std::string defaults;
    std::optional<std::uint16_t> port;
  };
  // A port counts only when it is written as a whole number that fits in 16 bits. Zero is kept,
  // 70000 is over 65535, and neither the text "8000" nor the float 8000.0 is converted. The rest
  // give an empty port, not an error, since the recipe itself is still readable.
  const std::vector<Case> cases = {
      {"int", "  port: 8000\n", 8000},   {"zero", "  port: 0\n", 0},          {"text", "  port: \"8000\"\n", {}},
      {"float", "  port: 8000.0\n", {}}, {"large", "  port: 70000\n", {}},    {"negative", "  port: -1\n", {}},
      {"flag", "  port: true\n", {}},    {"absent", "  host: 0.0.0.0\n", {}},
  };
  for (const Case& c : cases)
    dir.write("lab/recipes/" + c.name + ".yaml",
              "model: org/m\ncontainer: img:1\nruntime: nimbrel\ndefaults:\n" + c.defaults);
  for (const Case& c : cases) {
    auto port = service->recipe_port(c.name);
    ASSERT_TRUE(port) << c.name << ": " << port.error().joined();
    EXPECT_EQ(*port, c.port) << c.name;
  }

  EXPECT_EQ(service->recipe_nodes("pair"), (cluster::NodeRange{2, 2}));
  // This recipe names no node limits, which means one node or more with no upper bound.
  EXPECT_EQ(service->recipe_nodes("int"), (cluster::NodeRange{1, std::nullopt}));
  for (auto missing : {service->recipe_port("nope").error(), service->recipe_nodes("nope").error(),
                       service->recipe_hash("nope").error()}) {
    EXPECT_EQ(missing.message(), "this node does not ship recipe nope");
    EXPECT_NE(missing.cause(), nullptr);
  }
}

// ---------------------------------------------------------------- running ranks

TEST_F(RankServiceTest, IsAliveTakesOnlyDockersDefiniteAnswerForStopped) {
  struct Case {
    std::string what;
    Result<core::io::ProcessOutput> inspect;
    Result<bool> alive;
  };
  // Just two things count as stopped: docker printing false, or docker saying that the container
  // does not exist. Both failures of a missing container and of a missing daemon exit with 1, so
  // the text and not the code has to decide.
  const std::vector<Case> cases = {
      {"running", exited(0, "true\n"), true},
      {"stopped", exited(0, "false\n"), false},
      {"no such container", exited(1, "", "Error: No such object: nimbrel-pair-rank1"), false},
      {"no such container, newer client", exited(1, "", "Error response from daemon: No such container: x\n"), false},
      // No answer about the rank: a head must not take these for a stop.
      {"daemon not answering",
       exited(1, "", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
                     "running?\n"),
       fail(Error("docker inspect exited 1: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is "
                  "the docker daemon running?")
                .context("asking the container runtime about a rank"))},
      {"killed by a signal", exited(-1, ""),
       fail(Error("docker inspect exited -1").context("asking the container runtime about a rank"))},
      {"an answer that is neither", exited(0, "\n"),
       fail(Error("docker inspect answered ``, which is neither true nor false")
                .context("asking the container runtime about a rank"))},
      {"docker timed out", fail(Error("`docker` did not finish within 10s", ErrorKind::TimedOut)),
       fail(Error("`docker` did not finish within 10s").context("asking the container runtime about a rank"))},
      {"docker cannot run", fail(Error("failed to run `docker`")),
       fail(Error("failed to run `docker`").context("asking the container runtime about a rank"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes back the previous row's answer, so that the one set below is the one in force.
    runner->forget("docker inspect");
    runner->ran.clear();
    runner->answer("docker inspect", c.inspect);
    auto got = service->is_alive("nimbrel-pair-rank1");
    EXPECT_EQ(runner->commands(), std::vector<std::string>{"docker inspect -f {{.State.Running}} nimbrel-pair-rank1"});
    EXPECT_EQ(runner->ran[0].limits, DockerLimits{}.inspect);
    // Settles first whether there is a value at all, because the comparison below reads the value
    // or the error of both sides.
    ASSERT_EQ(got.has_value(), c.alive.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.alive);
    } else {
      EXPECT_EQ(got.error().joined(), c.alive.error().joined());
    }
  }
}

TEST_F(RankServiceTest, StopCountsAContainerAlreadyGoneAsStopped) {
  struct Case {
    std::string what;
    Result<core::io::ProcessOutput> rm;
    std::string error;  // empty: stopped
  };
  // A container that is already gone is the state a stop is meant to reach, so asking twice does
  // no harm. Any other failure has to be reported, as the container may still be running.
  const std::vector<Case> cases = {
      {"removed", exited(0, "nimbrel-pair-rank1\n"), ""},
      {"already gone", exited(1, "", "Error response from daemon: No such container: nimbrel-pair-rank1\n"), ""},
      {"another failure", exited(1, "", "permission denied while trying to connect\n"),
       "docker rm exited 1: permission denied while trying to connect"},
      {"docker cannot run", fail(Error("failed to run `docker`")), "stopping the rank: failed to run `docker`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner->forget("docker rm");
    runner->ran.clear();
    runner->answer("docker rm", c.rm);
    auto got = service->stop("nimbrel-pair-rank1");
    EXPECT_EQ(runner->commands(), std::vector<std::string>{"docker rm -f nimbrel-pair-rank1"});
    EXPECT_EQ(runner->ran[0].limits, DockerLimits{}.remove);
    // An empty text stands for success on both sides, so one comparison covers all rows.
    EXPECT_EQ(got ? "" : got.error().joined(), c.error);
  }
}

TEST_F(RankServiceTest, OnlyRankContainerNamesReachDocker) {
  // Docker would call any container running, so a name that got through to it would come back as
  // alive and fail the check below.
  runner->answer("docker inspect", exited(0, "true\n"));
  struct Case {
    std::string name;
    bool rank;
  };
  // A rank's name has a recipe part and ends in "-rank" with digits and nothing after them. The
  // recipe part may hold dots and hyphens, but may not be empty or contain capitals or an
  // underscore. The line break at the end of one name makes sure that the whole text is matched
  // and not just its first line.
  for (const Case& c : {
           Case{"nimbrel-pair-rank1", true},
           Case{"nimbrel-qwen3.5-0.8b-bf16-nimbrel-rank12", true},
           Case{"nimbrel-a-rank0", true},
           Case{"nimbrel-pair", false},  // a single-node launch
           Case{"nimbrel-", false},
           Case{"nimbrel-Pair-rank1", false},
           Case{"pair-rank1", false},
           Case{"nimbrel--rank1", false},
           Case{"nimbrel-pair-rank", false},
           Case{"nimbrel-pair-rank1x", false},
           Case{"nimbrel-pair-rankx1", false},
           Case{"nimbrel-pair-rank 1", false},
           Case{"nimbrel-pair-rank1\n", false},
           Case{"nimbrel-pair_rank1", false},
           Case{"--rm-nimbrel-pair-rank1", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rank_container(c.name), c.rank);
    if (c.rank) continue;
    runner->ran.clear();
    // A name that cannot be a rank's is answered as not running, without an error, while the stop
    // below refuses it outright: saying "stopped" would claim something about a container that was
    // not touched.
    EXPECT_EQ(service->is_alive(c.name), false);
    auto stopped = service->stop(c.name);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              fmt::format("refusing to stop `{}`: a rank may only stop a container this fleet launched, and that name "
                          "is not one",
                          c.name));
    EXPECT_TRUE(runner->ran.empty()) << "docker ran for " << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::cli::rankservice
