// The head's ceremony steps against the real peer service of another
// machine, over pinned TLS on loopback: both ends of every rank frame, as
// two agents speak them.
#include "nimbrelctl/peertransport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/daemon/peer_serve.h"
#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"

namespace nimbrel::agent::peer {
namespace {

using namespace cli::peertransport;

using namespace peer::testing;
using nimbrel::testing::CallLog;
using nimbrel::testing::ScriptedRankService;

// Joins a head's transport to a far machine whose listener runs daemon::peer_serve. Both ends use
// the one io_context, so neither makes progress unless a step is driving it.
class StepsToAnAgent : public ::testing::Test {
 protected:
  // The machines are paired before the transport exists and before anything dials, because pinned
  // TLS accepts only a peer whose identity is already known.
  StepsToAnAgent() {
    pair(head, far);
    transport = std::make_unique<PeerTransport>(std::make_shared<const identity::Identity>(head.identity), head.pins,
                                                SelfIntro::make({}, true, "GB10"), nullptr);
  }

  cluster::RankAssignment assignment() const {
    cluster::RankAssignment a;
    a.recipe = "duo";
    a.recipe_hash = "hash-1";
    a.node = far.id();
    a.rank = 1;
    a.world_size = 2;
    a.master_addr = "127.0.0.1";
    a.master_port = 29500;
    return a;
  }

  // Runs one step to its end and carries the value out through an optional, so T needs no default
  // constructor. The lambda borrows the local task, which works because run is finished with it
  // before this frame goes. An empty optional becomes an exception instead of a read of nothing.
  template <class T>
  T step(asio::awaitable<T> task) {
    std::optional<T> out;
    run(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); });
    if (!out) throw std::runtime_error("the step did not finish");
    return std::move(*out);
  }
  // With no value to look for, this overload cannot tell by itself that a task did not finish; a
  // test has to check the effect, as the call log does for abort.
  void step(asio::awaitable<void> task) {
    run(io, [&]() -> asio::awaitable<void> { co_await std::move(task); });
  }

  // Members are built from here downwards and destroyed in reverse: the listener goes first, while
  // the context, pool and log that it depends on still exist.
  asio::io_context io;
  nimbrel::agent::BlockingPool pool{2};
  CallLog log;
  Machine head{"head"};
  Machine far{"far"};
  // The peer context shares this object, so what a test scripts here after construction is what
  // the far side answers with.
  std::shared_ptr<ScriptedRankService> ranks = std::make_shared<ScriptedRankService>(log, "far");
  std::shared_ptr<daemon::PeerServeContext> context = std::make_shared<daemon::PeerServeContext>(daemon::PeerServeContext{
      .pins = far.pins,
      .reply_wait = std::chrono::seconds(2),
      .identity = far.identity,
      .fleet = far.fleet,
      .ranks = ranks,
      .local_control = control::LocalControl(std::make_shared<core::RegistrySet>(), nullptr, std::nullopt, "GB10",
                                             nullptr),
      .peer_port = 1,
      .env = {},
      .blocking = &pool,
      .dial = {},
      .hello_wait = link::kHelloWait,
  });
  // The handler holds its own shared pointer to the context, so a conversation that is still open
  // does not depend on the fixture's member.
  Listener listener{io, far, [context = context](protocol::NodeId caller, PeerStream& stream) {
                      return daemon::peer_serve(caller, stream, context);
                    }};
  std::unique_ptr<PeerTransport> transport;
};

TEST_F(StepsToAnAgent, EveryStepGetsItsAnswerFromTheFarRankService) {
  const std::string epoch(32, 'e');
  ranks->shown = cluster::RankPreview{"docker run -d engine", {"alpha_note"}};
  ranks->container = std::string("nimbrel-duo-rank1");

  auto shown = step(transport->preview(far.id(), listener.address(), assignment()));
  ASSERT_TRUE(shown) << shown.error().joined();
  EXPECT_EQ(shown->command, "docker run -d engine");
  EXPECT_EQ(shown->unmapped, std::vector<std::string>{"alpha_note"});

  // A default PrepareReply means prepared: a reply is a refusal only when it holds Refused.
  EXPECT_EQ(step(transport->prepare(far.id(), listener.address(), epoch, assignment())), cluster::PrepareReply{});
  auto started = step(transport->commit(far.id(), listener.address(), epoch));
  ASSERT_TRUE(started) << started.error().joined();
  EXPECT_EQ(*started, "nimbrel-duo-rank1");
  auto alive = step(transport->liveness(far.id(), {listener.address()}, "nimbrel-duo-rank1"));
  ASSERT_TRUE(alive) << alive.error().joined();
  EXPECT_EQ(*alive, clusterdriver::RankLiveness::answer(true));
  auto stopped = step(transport->stop(far.id(), {listener.address()}, "nimbrel-duo-rank1"));
  EXPECT_TRUE(stopped) << stopped.error().joined();
  step(transport->abort(far.id(), listener.address(), epoch));

  // The log is in call order and uses the rank service's words: a commit arrives as start and an
  // abort as release, with the epoch or container name unchanged by the trip.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"far preview", "far prepare " + epoch, "far start " + epoch,
                                                  "far alive nimbrel-duo-rank1", "far stop nimbrel-duo-rank1",
                                                  "far release " + epoch}));
  // One fresh link per step.
  EXPECT_EQ(listener.connections(), 6);
}

TEST_F(StepsToAnAgent, TheFarSidesRefusalsArriveAsEachStepReportsThem) {
  const std::string epoch(32, 'f');
  ranks->reply = cluster::PrepareReply{cluster::PrepareReply::Refused{"this node is busy"}};
  ranks->container = fail("docker run exited 125: no such image");
  ranks->alive = fail("docker is gone");
  ranks->stopped = fail("docker rm exited 1: permission denied");

  // A refused prepare is an ordinary reply value, whereas the commit and stop below turn the far
  // side's failure into an error.
  EXPECT_EQ(step(transport->prepare(far.id(), listener.address(), epoch, assignment())),
            (cluster::PrepareReply{cluster::PrepareReply::Refused{"this node is busy"}}));
  auto started = step(transport->commit(far.id(), listener.address(), epoch));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().joined(), "docker run exited 125: no such image");
  // A liveness the far side could not learn is its docker's failure, in
  // its words: an answer, yet never a rank that does not run.
  auto alive = step(transport->liveness(far.id(), {listener.address()}, "nimbrel-duo-rank1"));
  ASSERT_TRUE(alive) << alive.error().joined();
  EXPECT_EQ(*alive, clusterdriver::RankLiveness::runtime_failed("docker is gone"));
  auto stopped = step(transport->stop(far.id(), {listener.address()}, "nimbrel-duo-rank1"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().joined(), "docker rm exited 1: permission denied");
}

}  // namespace
}  // namespace nimbrel::agent::peer
