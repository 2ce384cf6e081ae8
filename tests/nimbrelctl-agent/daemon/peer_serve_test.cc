// The peer service over loopback with real TLS: several machines in one
// program, each with its own state directory, key, pins and fleet. What a
// paired caller is told, which control requests it may send and where they
// go, the rank frames against a recording rank service, and when a
// connection ends without an answer.
#include "nimbrelctl-agent/daemon/peer_serve.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-agent/launcher/launcher.h"
#include "nimbrelctl-agent/peer/relay.h"
#include "nimbrelctl-agent/peer/join.h"
#include "tests/fakes/launcher.h"
#include "tests/fakes/vitals.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"

namespace nimbrel::agent::daemon {
namespace {

using namespace peer::testing;
using peer::PeerFrame;
using protocol::msg::AgentError;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;

// The parse result is dereferenced without a check, so the literal has to be a valid recipe id.
// The launcher expectations further down compare against the same text, "qwen".
protocol::RecipeId qwen() { return *protocol::RecipeId::parse("qwen"); }
// Asks the receiving machine to act itself; `control_to` instead names the node that the receiver
// is to forward the request to.
PeerFrame control(ControlReq req) { return PeerFrame{PeerFrame::Control{std::move(req)}}; }
PeerFrame control_to(const NodeId& node, ControlReq req) { return PeerFrame{PeerFrame::ControlTo{node, std::move(req)}}; }
PeerFrame reply(ControlRep rep) { return PeerFrame{PeerFrame::ControlReply{std::move(rep)}}; }
// Every control test sends this one request. A run that succeeds answers `kStopped`, and
// `stopped()` on the launcher that carried it out then lists "qwen", so a test can tell who
// answered from who acted.
const ControlReq kStop{ControlReq::Stop{qwen()}};
const ControlRep kStopped{ControlRep::Stopped{qwen()}};

using nimbrel::testing::RecordingLauncher;
using nimbrel::testing::Threads;

// Answers from a script: each operation succeeds, or fails with its own
// two-level error when `failing` is set.
class RecordingRanks final : public cluster::RankService {
 public:
  // The call is noted before `failing` is looked at, as in the other scripted operations. A
  // refused request therefore leaves the same record as one that succeeds, and the table of rank
  // frames can expect "preview qwen" for both.
  Result<cluster::RankPreview> preview(const cluster::RankAssignment& a) const override {
    note("preview " + a.recipe);
    if (failing) return fail(failure("rendering"));
    // The "preview" case of the rank frame table repeats this command and key list, since the
    // service passes them on unchanged. Change the two together.
    return cluster::RankPreview{"docker run nimbrel-qwen-rank1", {"top_k"}};
  }
  // The head's questions about recipes; the peer service never asks them.
  Result<std::string> recipe_hash(std::string_view) const override { return fail("not asked"); }
  Result<std::optional<std::uint16_t>> recipe_port(std::string_view) const override { return fail("not asked"); }
  Result<cluster::NodeRange> recipe_nodes(std::string_view) const override { return fail("not asked"); }
  // Only the epoch is recorded, not the assignment. A failure here is an error of the call, which
  // the peer service turns into a `Prepared` frame holding `Refused`, so the head still gets the
  // epoch back with the bad news.
  Result<cluster::PrepareReply> prepare(std::string_view epoch, const cluster::RankAssignment&) override {
    note("prepare " + std::string(epoch));
    if (failing) return fail(failure("reserving"));
    return cluster::PrepareReply{cluster::PrepareReply::Prepared{}};
  }
  // The returned container name is what `Committed` carries beside the epoch. After that the head
  // speaks of the rank by container: liveness and stop requests take a container, while prepare,
  // commit and abort take an epoch.
  Result<std::string> start(std::string_view epoch) override {
    note("start " + std::string(epoch));
    if (failing) return fail(failure("starting"));
    return std::string("nimbrel-qwen-rank1");
  }
  // The script has no "false": a failing inspection is an error. That is what lets a test check
  // that "could not find out" reaches the caller as a refusal and not as a rank that is down.
  Result<bool> is_alive(std::string_view container) const override {
    note("is_alive " + std::string(container));
    if (failing) return fail(failure("inspecting"));
    return true;
  }
  // A failure here must reach the caller as `RankRefused`. `release` below fails in the same
  // manner, yet the abort that triggered it is still answered with `Aborted`.
  Status stop(std::string_view container) const override {
    note("stop " + std::string(container));
    if (failing) return fail(failure("removing"));
    return {};
  }
  Status release(std::string_view epoch) override {
    note("release " + std::string(epoch));
    if (failing) return fail(failure("releasing"));
    return {};
  }

  // Takes the record and leaves it empty in one step under the lock, so each case of a table sees
  // its own calls although all cases share one service.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Written by the test between requests and read on pool threads without the mutex, so it must
  // not change while a request is under way.
  bool failing = false;
  // Notes the threads that operations run on. Tests ask it whether the event loop's thread was
  // among them, which would mean that a slow docker call could stall every connection.
  mutable Threads threads;

 private:
  // The context goes in front of the cause when the error is joined: `failure("reserving")` reads
  // "reserving the rank: docker said no". The expected texts of the rank frame table are built
  // from these two halves.
  static Error failure(const std::string& doing) { return Error("docker said no").context(doing + " the rank"); }
  // Const because `preview`, `is_alive` and `stop` are const in the interface; for the same reason
  // the members it changes are mutable.
  void note(std::string call) const {
    threads.note();
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Guards `calls`, which pool threads append to and the test's thread takes.
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
};

using nimbrel::testing::CountingVitals;

// The peer service for one connection, then one more counted as ended.
asio::awaitable<void> serve_counted(NodeId caller, peer::PeerStream& stream,
                                    std::shared_ptr<const PeerServeContext> context, std::shared_ptr<int> ended) {
  // The context is a parameter held by value, so the coroutine keeps it alive for as long as the
  // connection is served. The count goes up after `peer_serve` has returned, which makes it a sign
  // that the connection is over and not merely that the caller has left.
  co_await peer_serve(caller, stream, std::move(context));
  ++*ended;
}

// A machine that runs the real peer service on its loopback listener.
struct Serving {
  // Members are initialised in the order of their declaration, whatever the order here: `context`
  // is built from `machine` and `launcher`, and the listener's handler copies `context` and
  // `ended`. Moving a declaration above one it depends on would read a member that does not exist
  // yet. Without `ranks` the machine has no rank service, and rank requests are refused.
  Serving(asio::io_context& io, nimbrel::agent::BlockingPool& pool, std::string name,
          std::shared_ptr<cluster::RankService> ranks = nullptr, std::shared_ptr<const fleet::VitalsSource> vitals = nullptr)
      : machine(std::move(name), std::move(vitals)),
        context(std::make_shared<PeerServeContext>(PeerServeContext{
            .pins = machine.pins,
            .reply_wait = 2s,
            .identity = machine.identity,
            .fleet = machine.fleet,
            .ranks = std::move(ranks),
            .local_control = control::LocalControl(std::make_shared<core::RegistrySet>(), launcher, std::nullopt,
                                                   "GB10", nullptr),
            .peer_port = 1,
            .env = {},
            .blocking = &pool,
            .dial = {.connect = 2s, .handshake = 2s},
            .hello_wait = 2s,
        })),
        listener(io, machine, [context = context, ended = ended](NodeId caller, peer::PeerStream& stream) {
          // The handler holds copies of the shared pointers and not `this`, so a connection still
          // being served keeps its context and counter by itself.
          return serve_counted(caller, stream, context, ended);
        }) {}

  const NodeId& id() const { return machine.id(); }

  Machine machine;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  // Not const, unlike the pointer handed to `peer_serve`: a test sets `peer_port` here once the
  // port of the machine to be dialled is known, and the handler sees the change because it shares
  // the object.
  std::shared_ptr<PeerServeContext> context;
  std::shared_ptr<int> ended = std::make_shared<int>(0);  // connections served to their end
  // Declared last, so that it is built after all that its handler copies and is destroyed before
  // any of it.
  Listener listener;
};

// One event loop, driven by `run` on the test's own thread, carries both ends of every connection,
// and blocking work goes to `pool`. A test therefore deadlocks or times out if the service blocks
// the loop. Machines declared in a test body are destroyed before `io` and `pool`, which they use.
class PeerServe : public ::testing::Test {
 protected:
  // Dials `to` as `from`, exchanges hellos, and plays `script` on the link.
  void converse(const Machine& from, const Serving& to,
                std::function<asio::awaitable<void>(Caller&)> script) {
    // A gtest `ASSERT_*` contains a plain `return`, which a coroutine may not have. The failure is
    // carried out in this variable and asserted once the loop is done; the tests below hand their
    // results out of coroutines in the same way.
    std::optional<Error> failed;
    if (!run(io, [&]() -> asio::awaitable<void> {
      auto caller = co_await Caller::connect(from, to.machine, to.listener.address());
      if (!caller) {
        failed = caller.error();
        co_return;
      }
      // The link closes when `caller` goes out of scope, right after the script ends. A script
      // must copy out what it wants to look at later, as it may not keep the reference.
      co_await script(*caller);
    })) return;
    // This ends `converse` but not the test that called it, so callers still have to cope with
    // results that their script did not set.
    ASSERT_FALSE(failed) << failed->joined();
  }

  // The answer to one frame on a fresh connection.
  Result<PeerFrame> ask(const Machine& from, const Serving& to, PeerFrame request) {
    // Two layers: an empty optional means that the script did not run to its answer, while an
    // error inside it is what the link reported, such as a connection closed without a reply.
    // Tests of closed connections depend on the second.
    std::optional<Result<PeerFrame>> answer;
    converse(from, to, [&](Caller& c) -> asio::awaitable<void> { answer = co_await c.ask(request); });
    if (!answer) return fail("no conversation");
    return *answer;
  }

  // Taken while the fixture is constructed, on the thread that later runs the test body and with
  // it the loop.
  const std::thread::id loop_thread = std::this_thread::get_id();
  asio::io_context io;
  // Two threads, so that one held by a hanging sample leaves one for rank calls. `kPolls` below is
  // chosen as a multiple of this number.
  nimbrel::agent::BlockingPool pool{2};
};

// The reader meets the end of the stream where the length of the next frame should begin.
// Comparing with this text shows that not even part of an answer was sent.
const std::string kClosed = "reading a peer frame length: early eof";

TEST_F(PeerServe, APairedCallerIsIntroducedToThisNodeAndItsVitals) {
  auto vitals = std::make_shared<CountingVitals>(nimbrel::testing::uptime_vitals(321));
  Serving here(io, pool, "here", nullptr, vitals);
  Machine caller{"caller"};
  pair(caller, here.machine);

  std::optional<peer::PeerHello> hello;
  std::optional<Result<PeerFrame>> next;
  converse(caller, here, [&](Caller& c) -> asio::awaitable<void> {
    // Copied out because `c` is gone once the script ends. The script asks nothing, so the frame
    // read next is one that the node sends of its own accord.
    hello = c.hello;
    next = co_await c.next();
  });

  ASSERT_TRUE(hello);
  // The expected name comes from `SelfIntro::make`, as the node's own does; the label "here" given
  // to the machine does not appear in the hello.
  EXPECT_EQ(hello->name, peer::SelfIntro::make({}, true, "").name);
  EXPECT_EQ(hello->accelerator, "");  // the fleet's accelerator is not told here
  EXPECT_EQ(hello->version_max, 2u);
  EXPECT_EQ(hello->addresses, std::vector{Machine::loopback_address()});
  ASSERT_TRUE(hello->vouched);
  ASSERT_EQ(hello->vouched->size(), 1u);  // the digest of this node's pins: the caller
  EXPECT_EQ((*hello->vouched)[0].node, caller.id());
  // Being connected at this very moment does not make the caller reachable in the digest.
  EXPECT_FALSE((*hello->vouched)[0].reachable);

  ASSERT_TRUE(next && *next) << next->error().joined();
  ASSERT_TRUE((*next)->is<PeerFrame::Vitals>());
  EXPECT_EQ((*(*next)->get_if<PeerFrame::Vitals>()->vitals).agent_uptime_s, 321u);
  // Sampling may block, so it has to happen on the pool and not on the loop that serves every
  // connection.
  EXPECT_FALSE(vitals->threads.used(loop_thread));
}

// A sample that waits until the test lets it go, as `docker info` does while
// docker hangs, up to a bound; what was read before is had at once.
class HeldVitals final : public fleet::VitalsSource {
 public:
  HeldVitals(std::optional<protocol::NodeVitals> before, protocol::NodeVitals fresh)
      : before_(std::move(before)), fresh_(std::move(fresh)) {}
  ~HeldVitals() override { release(); }

  // `taken` goes up on entry, before the wait, so a sample that is still hanging is counted too.
  protocol::NodeVitals vitals() const override {
    ++taken;
    std::unique_lock lock(mu_);
    // The predicate makes a release that came first count, so later samples return at once. After
    // 20 s the wait gives up and the same reading is returned: a test that forgets to release ends
    // with a failed expectation, not with a thread stuck for good.
    released_cv_.wait_for(lock, 20s, [&] { return released_; });
    return fresh_;
  }
  std::optional<protocol::NodeVitals> last() const override { return before_; }

  // May be called more than once. The flag is set under the mutex because a waiter that had just
  // found it false could otherwise miss the notification and sleep out its whole bound.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

  // Atomic because it is counted outside `mu_`, on whichever thread samples, and read by the test.
  mutable std::atomic<int> taken{0};

 private:
  std::optional<protocol::NodeVitals> before_;
  protocol::NodeVitals fresh_;
  mutable std::mutex mu_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
};

// A hung docker must not cut this machine off: the hello and every answer
// come while the sample hangs, with the last reading or none, and the
// fresh one follows when it comes.
TEST_F(PeerServe, AHungVitalsSampleHoldsUpNeitherTheHelloNorTheAnswers) {
  // The fresh reading differs from the earlier one in uptime, 99 against 42, and in `docker_ok`,
  // so the two cannot be taken for each other in the expected sequence.
  protocol::NodeVitals docker_hangs = nimbrel::testing::uptime_vitals(99);
  docker_hangs.docker_ok = false;
  for (const bool read_before : {false, true}) {
    SCOPED_TRACE(read_before ? "a reading taken before" : "no reading yet");
    const auto before = read_before ? std::optional(nimbrel::testing::uptime_vitals(42)) : std::nullopt;
    auto vitals = std::make_shared<HeldVitals>(before, docker_hangs);
    auto ranks = std::make_shared<RecordingRanks>();
    Serving here(io, pool, "here", ranks, vitals);
    Machine head{"head"};
    pair(head, here.machine);

    std::vector<PeerFrame> got;
    converse(head, here, [&](Caller& c) -> asio::awaitable<void> {
      if (before) {
        auto first = co_await c.next();
        // Leaving early makes `got` shorter than `expected`, and the comparison at the end then
        // shows how far the conversation came.
        if (!first) co_return;
        got.push_back(std::move(*first));
      }
      const PeerFrame alive{PeerFrame::IsRankAlive{"nimbrel-qwen-rank1"}};
      auto answer = co_await c.ask(alive);
      if (!answer) co_return;
      got.push_back(std::move(*answer));
      // Released only once the answer is in hand. If the service waited for the sample before
      // answering, `ask` above would not get its reply until the sample's own bound of 20 s had
      // passed.
      vitals->release();
      auto fresh = co_await c.next();
      if (!fresh) co_return;
      got.push_back(std::move(*fresh));
    });

    // The exact order matters: two frames when there was no reading, liveness then fresh vitals,
    // and three when there was one, with the old vitals in front.
    std::vector<PeerFrame> expected;
    if (before) expected.push_back(PeerFrame{PeerFrame::Vitals{*before}});
    expected.push_back(PeerFrame{PeerFrame::RankLiveness{"nimbrel-qwen-rank1", true}});
    expected.push_back(PeerFrame{PeerFrame::Vitals{docker_hangs}});
    EXPECT_EQ(got, expected);
  }
}

// Polls from a fleet while docker hangs: every connection that wants the
// fresh reading waits for the one measurement under way without a thread of
// the pool, so the rank frames still find one free; and a connection whose
// caller hung up ends at once, not when the measurement does.
TEST_F(PeerServe, PollsWhileASampleHangsHoldNoPoolThreadAndEndWithTheirCaller) {
  protocol::NodeVitals docker_hangs = nimbrel::testing::uptime_vitals(99);
  docker_hangs.docker_ok = false;
  auto held = std::make_shared<HeldVitals>(std::nullopt, docker_hangs);
  nimbrel::testing::FakeClock clock;
  auto ranks = std::make_shared<RecordingRanks>();
  // `SharedVitals` stands between the connections and the held sample, so that many callers wait
  // on a single measurement. The clock is not advanced in this test, so no reading grows old.
  Serving here(io, pool, "here", ranks, std::make_shared<fleet::SharedVitals>(held, clock));
  Machine poller{"poller"}, head{"head"};
  pair(poller, here.machine);
  pair(head, here.machine);
  constexpr int kPolls = 8;  // four times the pool's threads

  std::optional<Result<PeerFrame>> alive, fresh;
  // No count can be -1, so a run that stops before the measurement below fails the comparison with
  // `kPolls`.
  int ended_while_held = -1;
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPolls; ++i) {
      auto poll = co_await Caller::connect(poller, here.machine, here.listener.address());
      if (!poll) co_return;  // the test fails on what was not set
    }  // each hangs up as it goes
    // The sample is still held here. Had each poll kept a pool thread or waited for the reading,
    // the eight connections could not all have ended by now, and the count is copied before the
    // release so that later endings cannot blur it.
    co_await until([&] { return *here.ended == kPolls; });
    ended_while_held = *here.ended;

    auto staying = co_await Caller::connect(head, here.machine, here.listener.address());
    if (!staying) co_return;
    const PeerFrame question{PeerFrame::IsRankAlive{"nimbrel-qwen-rank1"}};
    // No earlier reading exists, so nothing comes ahead of this answer. It needs a pool thread
    // while the measurement occupies one.
    alive = co_await staying->ask(question);
    held->release();
    fresh = co_await staying->next();
  });
  held->release();  // however the run ended, the pool's thread is let go

  EXPECT_EQ(ended_while_held, kPolls);
  ASSERT_TRUE(alive && *alive) << (alive ? alive->error().joined() : "no answer");
  EXPECT_EQ(**alive, (PeerFrame{PeerFrame::RankLiveness{"nimbrel-qwen-rank1", true}}));
  ASSERT_TRUE(fresh && *fresh) << (fresh ? fresh->error().joined() : "no frame");
  EXPECT_EQ(**fresh, (PeerFrame{PeerFrame::Vitals{docker_hangs}}));
  // Nine connections wanted a reading, eight polls and the head, and one measurement served them.
  EXPECT_EQ(held->taken.load(), 1);
}

// Paired machines poll every 5 s, each at its own moment: every poll within
// a reading's life is served that reading, and only a poll after it
// measures again.
TEST_F(PeerServe, PollsWithinTheVitalsLifeShareOneSample) {
  auto counting = std::make_shared<CountingVitals>(nimbrel::testing::uptime_vitals(5));
  nimbrel::testing::FakeClock clock;
  Serving here(io, pool, "here", nullptr, std::make_shared<fleet::SharedVitals>(counting, clock));
  Machine poller{"poller"};
  pair(poller, here.machine);
  // A new connection for each poll. It yields true only if the first frame after the hellos is a
  // reading; a failed dial or any other frame gives false.
  auto poll = [&] {
    std::optional<Result<PeerFrame>> got;
    converse(poller, here, [&](Caller& c) -> asio::awaitable<void> { got = co_await c.next(); });
    return got && *got && (*got)->is<PeerFrame::Vitals>();
  };

  EXPECT_TRUE(poll());
  for (int i = 0; i < 5; ++i) {  // five more pollers, the last at the reading's full life
    clock.advance(1s);
    EXPECT_TRUE(poll()) << i;
  }
  // The first poll measured at 0 s and the five after it came at ages of 1 to 5 s. Five seconds is
  // still within the reading's life, and the extra millisecond below, an age of 5.001 s, is past
  // it.
  EXPECT_EQ(counting->calls.load(), 1);
  clock.advance(1ms);
  EXPECT_TRUE(poll());
  EXPECT_EQ(counting->calls.load(), 2);
}

// A machine that still pins a joiner serves it as a paired peer, join
// window or not. The joiner tells from the answer what happened and what
// to do, instead of complaining about the frame it got, and pins nothing.
TEST_F(PeerServe, AJoinerThatThisMachineStillPinsIsToldSo) {
  // With a vitals source the node may send a reading the joiner did not ask for; without one the
  // joiner meets whatever follows its own frame. Both have to end in the same explanation.
  for (bool volunteers_vitals : {true, false}) {
    SCOPED_TRACE(volunteers_vitals);
    Serving here(io, pool, "here", nullptr, volunteers_vitals ? std::make_shared<CountingVitals>() : nullptr);
    Machine joiner{"joiner"};
    // Pinned on one side only, unlike `pair`: the joiner starts with an empty store, which is what
    // the last check relies on.
    here.machine.pin(joiner);
    std::optional<Result<pairing::PairingOutcome>> joined;
    run(io, [&]() -> asio::awaitable<void> {
      joined = co_await peer::join::join_initiator(joiner.pins, here.listener.address(), joiner.identity, "12345678",
                                                   protocol::DisplayName("joiner"));
    });
    ASSERT_TRUE(joined && !*joined);
    const std::string name = protocol::DisplayName(peer::SelfIntro::make({}, true, "").name).str();
    // The chain has a single entry, so no lower-level complaint about the unexpected frame is
    // attached. {0} is the other machine, where the command has to be run, and {1} is the joiner,
    // whose pin is to be removed there.
    EXPECT_EQ(joined->error().chain(),
              std::vector<std::string>{fmt::format(
                  "{0} already trusts this machine: its agent answered as it answers a paired machine, not with a "
                  "pairing, so nothing was pinned here. If the two are paired already, nothing needs doing. To pair "
                  "them again, first run `nimbrelctl peer remove {1}` on {0}.",
                  name, joiner.id().short_form())});
    auto pins = joiner.pins.load();
    ASSERT_TRUE(pins);
    EXPECT_TRUE(pins->empty());
  }
}

TEST_F(PeerServe, ACallerThatDoesNotIntroduceItselfByVersionOneIsClosedUnanswered) {
  Serving here(io, pool, "here");
  Machine caller{"caller"};
  pair(caller, here.machine);
  // The hello of version 2 is closed although this node announces a `version_max` of 2 in its own
  // hello: the opening still has to be one for version 1.
  const std::vector<std::pair<std::string, PeerFrame>> openings = {
      {"a rank request", PeerFrame{PeerFrame::Commit{"e1"}}},
      {"a hello of version 2", hello_frame("caller", 2, 2)},
      {"vitals", vitals_frame()},
  };
  for (const auto& [name, opening] : openings) {
    SCOPED_TRACE(name);
    std::optional<Result<PeerFrame>> got;
    if (!run(io, [&]() -> asio::awaitable<void> {
      // Dials and writes frames directly, because `Caller::connect` would send a proper hello
      // first. The read then finds the end of the stream and not a hello, so the node holds its
      // own introduction back until it has accepted the caller's.
      auto link = co_await peer::link::dial(caller.identity, caller.pins, here.listener.address(), here.id());
      if (!link) co_return;
      if (!co_await peer::write_frame((*link)->stream, opening)) co_return;
      got = co_await peer::read_frame((*link)->stream);
    })) return;
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().joined(), kClosed);
  }
}

TEST(GrantOf, OnlyACallerPinnedAsControllerMayControl) {
  Machine here{"here"}, ruler{"ruler"}, guest{"guest"}, stranger{"stranger"};
  here.pin(ruler, true);
  here.pin(guest, false);
  const std::string g = guest.id().short_form(), h = here.id().short_form();
  // An empty result means that control is granted; a text is the reason for refusing, ready to be
  // shown to the caller.
  EXPECT_EQ(grant_of(here.pins, ruler.id(), here.id()), std::nullopt);
  EXPECT_EQ(grant_of(here.pins, guest.id(), here.id()),
            g + " is paired with " + h + " but not granted control of it. Run `nimbrelctl peer grant-control " + g +
                "` ON " + h + " to allow it.");
  EXPECT_EQ(grant_of(here.pins, stranger.id(), here.id()),
            stranger.id().short_form() + " is not paired with this machine");
  // The file is overwritten with JSON that breaks off. The caller asked about next is the one that
  // was allowed a moment ago: a store that cannot be read refuses everybody, and the change is
  // noticed through the same `PinStore` object.
  here.dir.write("peers.json", "[");
  EXPECT_EQ(grant_of(here.pins, ruler.id(), here.id()), "this agent's pin store could not be read; refusing control");
}

TEST_F(PeerServe, AControlRefusedForWantOfTheGrantLeavesTheConnectionServing) {
  auto ranks = std::make_shared<RecordingRanks>();
  Serving here(io, pool, "here", ranks);
  Machine caller{"caller"};
  // Without the third argument `pair` grants no control; the tests that need it pass `true`.
  pair(caller, here.machine);

  std::vector<Result<PeerFrame>> answers;
  converse(caller, here, [&](Caller& c) -> asio::awaitable<void> {
    const PeerFrame stop = control(kStop);
    answers.push_back(co_await c.ask(stop));
    const PeerFrame alive{PeerFrame::IsRankAlive{"nimbrel-qwen-rank1"}};
    answers.push_back(co_await c.ask(alive));
  });
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]) << answers[0].error().joined();
  // The expected reason is taken from `grant_of`, so its wording is pinned down in one place, the
  // `GrantOf` test. What is checked here is that it travels inside `ControlRefused` and that this
  // node signs it.
  const auto reason = *grant_of(here.machine.pins, caller.id(), here.id());
  EXPECT_EQ(*answers[0], reply(ControlRep{ControlRep::Refused{
                             here.id(), AgentError{AgentError::ControlRefused{here.id(), reason}}}}));
  ASSERT_TRUE(answers[1]) << answers[1].error().joined();
  EXPECT_EQ(*answers[1], (PeerFrame{PeerFrame::RankLiveness{"nimbrel-qwen-rank1", true}}));
  EXPECT_TRUE(here.launcher->stopped().empty());
}

TEST_F(PeerServe, ADirectControlRoundTripRunsTheRequestOnTheTargetsPool) {
  Serving target(io, pool, "target");
  Machine here{"here"};
  pair(here, target.machine, true);
  // The driver is told which port its peers listen on. Each loopback machine has a port of its
  // own, so the target's is given here.
  const peer::control::ControlDriver relay(here.pins, here.identity, here.fleet, target.listener.port(), {});

  std::optional<session::RelayOutcome> got;
  if (!run(io, [&]() -> asio::awaitable<void> { got = co_await relay.control(target.id(), kStop); })) return;
  ASSERT_TRUE(got && *got) << std::get<AgentError::NotRoutable>(got->error().value).reason;
  // The second member names the relay that an answer came through; it is empty because the request
  // went straight to the target.
  EXPECT_EQ(**got, (session::Relayed{kStopped, std::nullopt}));
  EXPECT_EQ(target.launcher->stopped(), std::vector<std::string>{"qwen"});
  EXPECT_FALSE(target.launcher->threads.used(loop_thread));
  // One connection carried the whole request: the driver did not dial again or probe first.
  EXPECT_EQ(target.listener.connections(), 1);
}

// This machine reaches `target` only through `relay`, which vouches for it.
class Relayed : public PeerServe {
 protected:
  // `here` and `target` are not paired with each other, which leaves the route through the relay.
  // Each hop needs its own grant: the relay judges `here`, and the target judges the relay. The
  // report tells `here` about the relay, and the vouch, marked reachable, tells it that the relay
  // can get to the target.
  Relayed() {
    pair(here, relay.machine, true);
    pair(relay.machine, target.machine, true);
    here.fleet->reports().record(report_of(relay.machine));
    protocol::VouchedPeer vouched;
    vouched.node = target.id();
    vouched.reachable = true;
    here.fleet->vouches().record(relay.id(), {vouched});
    // The relay dials onward to this port, so it has to be the target's and not the relay's own.
    relay.context->peer_port = target.listener.port();
  }

  session::RelayOutcome send(ControlReq req) {
    const peer::control::ControlDriver driver(here.pins, here.identity, here.fleet, relay.listener.port(), {});
    std::optional<session::RelayOutcome> got;
    run(io, [&]() -> asio::awaitable<void> { got = co_await driver.control(target.id(), req); });
    // Stands in for a run that ended with no result, so that the tests always have an outcome to
    // compare.
    if (!got) return std::unexpected(AgentError{AgentError::NotReady{}});
    return *got;
  }

  Machine here{"here"};
  Serving relay{io, pool, "relay"};
  Serving target{io, pool, "target"};
};

TEST_F(Relayed, ARequestComesBackFromTheTargetViaTheRelay) {
  auto got = send(kStop);
  ASSERT_TRUE(got) << std::get<AgentError::RelayRefused>(got.error().value).detail;
  EXPECT_EQ(*got, (session::Relayed{kStopped, relay.id()}));
  EXPECT_EQ(target.launcher->stopped(), std::vector<std::string>{"qwen"});
  // The relay forwards the stop and does not also carry it out on its own launcher.
  EXPECT_TRUE(relay.launcher->stopped().empty());
}

// The target announces a link the relay cannot reach, ranked above the one
// it can: the relay moves past it, and when nothing answers its refusal
// names every address it tried.
TEST_F(Relayed, TheRelayMovesPastAnAnnouncedAddressItCannotReach) {
  // Pinning again with no address leaves the relay with just the addresses in the target's report,
  // which the two halves of this test then vary.
  relay.machine.pin(target.machine, true, std::nullopt);  // known by what it said only
  const protocol::NodeAddress unreachable{"eth1", "127.0.0.2", 8, protocol::LinkClass::Roce, std::nullopt, false};
  fleet::PeerReport report = report_of(target.machine);
  report.addresses = {unreachable};
  relay.machine.fleet->reports().record(report);
  auto got = send(kStop);
  // The outcome is a success even though the target was not reached: the relay did answer, and its
  // refusal is the content of that answer.
  ASSERT_TRUE(got);
  const std::string at = "127.0.0.2:" + std::to_string(target.listener.port());
  EXPECT_EQ(*got, (session::Relayed{
                      ControlRep{ControlRep::Refused{
                          relay.id(), AgentError{AgentError::RelayRefused{
                                          target.id(), relay.id(),
                                          at + ": connecting to " + at + ": Connection refused (os error 111)"}}}},
                      relay.id()}));

  // The reachable address is listed first on purpose: it is the ranking, and not the order in the
  // report, that puts the other one ahead. Recording again replaces the earlier report of the same
  // machine.
  report.addresses = {Machine::loopback_address(), unreachable};
  relay.machine.fleet->reports().record(report);
  got = send(kStop);
  ASSERT_TRUE(got) << std::get<AgentError::RelayRefused>(got.error().value).detail;
  EXPECT_EQ(*got, (session::Relayed{kStopped, relay.id()}));
  EXPECT_EQ(target.launcher->stopped(), std::vector<std::string>{"qwen"});
}

// The target judges the relay's grant, and its refusal passes through as
// it came.
TEST_F(Relayed, TheTargetsOwnRefusalComesBackUnchanged) {
  ASSERT_TRUE(target.machine.pins.set_controller(relay.id(), false));
  auto got = send(kStop);
  ASSERT_TRUE(got);
  // The reason speaks of the relay and not of `here`, as the relay is the caller that the target
  // sees. It comes as `ControlRefused` from the target, where a failure to forward would be
  // `RelayRefused` from the relay.
  const auto reason = *grant_of(target.machine.pins, relay.id(), target.id());
  EXPECT_EQ(*got, (session::Relayed{ControlRep{ControlRep::Refused{
                                        target.id(), AgentError{AgentError::ControlRefused{target.id(), reason}}}},
                                    relay.id()}));
  EXPECT_TRUE(target.launcher->stopped().empty());
}

TEST_F(PeerServe, ForwardingRefusalsComeFromTheRelayAndKeepTheConnection) {
  Serving relay(io, pool, "relay");
  Machine caller{"caller"}, stranger{"stranger"}, addressless{"addressless"}, chatty{"chatty"}, guest{"guest"};
  pair(caller, relay.machine, true);
  pair(guest, relay.machine);
  relay.machine.pin(addressless, false, std::nullopt);
  pair(relay.machine, chatty, true);
  // A hello and then nothing but readings. There have to be enough of them for the relay to give
  // up on the vitals; with too few it would meet the end of the script and report something else.
  std::vector<PeerFrame> vitals(8, vitals_frame());
  vitals.insert(vitals.begin(), hello_frame("chatty"));
  Listener chatty_listens(io, chatty, scripted(vitals));
  relay.context->peer_port = chatty_listens.port();

  // Machines are held by pointer, so a case refers to the ones paired above, with their keys and
  // pins, and must not outlive them.
  struct Case {
    std::string name;
    const Machine* from;
    const Machine* target;
    std::string detail;
  };
  const std::string at = "127.0.0.1:" + std::to_string(chatty_listens.port());
  const std::vector<Case> cases = {
      {"no grant here", &guest, &chatty, *grant_of(relay.machine.pins, guest.id(), relay.id())},
      {"a target this relay has not pinned", &caller, &stranger,
       stranger.id().short_form() +
           " is not a peer of this agent; a relay only forwards to machines it has itself pinned"},
      {"a target without an address", &caller, &addressless,
       "this agent has no known address for " + addressless.id().short_form()},
      {"a target that only sends vitals", &caller, &chatty,
       at + ": " + at + " kept sending vitals instead of answering the control request"},
  };
  // Each case sends an abort after the refused request on the same link. The relay has no rank
  // service, but an abort is answered with `Aborted` even so, which makes it a simple proof that
  // the connection still serves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<PeerFrame>> answers;
    converse(*c.from, relay, [&](Caller& link) -> asio::awaitable<void> {
      const PeerFrame forward = control_to(c.target->id(), kStop);
      const PeerFrame abort{PeerFrame::Abort{"e1"}};
      answers.push_back(co_await link.ask(forward));
      answers.push_back(co_await link.ask(abort));
    });
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0]) << answers[0].error().joined();
    EXPECT_EQ(*answers[0], reply(ControlRep{ControlRep::Refused{
                               relay.id(), AgentError{AgentError::RelayRefused{c.target->id(), relay.id(), c.detail}}}}));
    ASSERT_TRUE(answers[1]) << answers[1].error().joined();
    EXPECT_TRUE(answers[1]->is<PeerFrame::Aborted>());
  }
  // Only the chatty target was ever dialled.
  EXPECT_EQ(chatty_listens.connections(), 1);
}

// ---------------------------------------------------------------- rank frames

PeerFrame preview_rank() {
  // The recipe is all that `RecordingRanks` notes of an assignment to preview, so the other fields
  // keep their defaults.
  cluster::RankAssignment a;
  a.recipe = "qwen";
  return PeerFrame{PeerFrame::PreviewRank{a}};
}
PeerFrame prepare(std::string epoch) {
  cluster::RankAssignment a;
  a.recipe = "qwen";
  return PeerFrame{PeerFrame::Prepare{a, std::move(epoch)}};
}

TEST_F(PeerServe, RankFramesAreAnsweredByTheRankServiceOffTheEventLoop) {
  auto ranks = std::make_shared<RecordingRanks>();
  Serving here(io, pool, "here", ranks);
  Machine head{"head"};
  pair(head, here.machine);  // no control grant: rank frames need none

  // The tail that `failure` gives every scripted error; each failing case puts its own "… the
  // rank" in front.
  const std::string refusal_of = ": docker said no";
  struct Case {
    std::string name;
    PeerFrame request;
    bool failing;
    PeerFrame answer;
    std::string call;
  };
  // Failures do not all look alike. A failed prepare is still a `Prepared` frame with the refusal
  // inside, a failed release is still `Aborted`, and the others become `RankRefused`.
  const std::vector<Case> cases = {
      {"preview", preview_rank(), false,
       PeerFrame{PeerFrame::RankPreviewed{"docker run nimbrel-qwen-rank1", {"top_k"}}}, "preview qwen"},
      {"preview refused", preview_rank(), true,
       PeerFrame{PeerFrame::RankRefused{"rendering the rank" + refusal_of}}, "preview qwen"},
      {"prepare", prepare("e1"), false,
       PeerFrame{PeerFrame::Prepared{"e1", {cluster::PrepareReply::Prepared{}}}}, "prepare e1"},
      {"prepare that fails", prepare("e1"), true,
       PeerFrame{PeerFrame::Prepared{"e1", {cluster::PrepareReply::Refused{"reserving the rank" + refusal_of}}}},
       "prepare e1"},
      {"commit", PeerFrame{PeerFrame::Commit{"e1"}}, false,
       PeerFrame{PeerFrame::Committed{"e1", "nimbrel-qwen-rank1"}}, "start e1"},
      {"commit refused", PeerFrame{PeerFrame::Commit{"e1"}}, true,
       PeerFrame{PeerFrame::RankRefused{"starting the rank" + refusal_of}}, "start e1"},
      {"abort", PeerFrame{PeerFrame::Abort{"e1"}}, false, PeerFrame{PeerFrame::Aborted{"e1"}}, "release e1"},
      {"abort whose release fails", PeerFrame{PeerFrame::Abort{"e1"}}, true, PeerFrame{PeerFrame::Aborted{"e1"}},
       "release e1"},
      {"alive", PeerFrame{PeerFrame::IsRankAlive{"c1"}}, false, PeerFrame{PeerFrame::RankLiveness{"c1", true}},
       "is_alive c1"},
      // Not knowing is no "not running": the head would tear the cluster
      // down at once instead of waiting out its patience.
      {"liveness unknown", PeerFrame{PeerFrame::IsRankAlive{"c1"}}, true,
       PeerFrame{PeerFrame::RankRefused{"inspecting the rank" + refusal_of}}, "is_alive c1"},
      {"stop", PeerFrame{PeerFrame::StopRank{"c1"}}, false, PeerFrame{PeerFrame::RankStopped{"c1"}}, "stop c1"},
      // A rank that could not be removed still holds its GPUs: the head must
      // keep it for a later stop, not hear that it stopped.
      {"stop that fails", PeerFrame{PeerFrame::StopRank{"c1"}}, true,
       PeerFrame{PeerFrame::RankRefused{"removing the rank" + refusal_of}}, "stop c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ranks->failing = c.failing;
    auto answer = ask(head, here, c.request);
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(*answer, c.answer) << answer->debug_text();
    // Exactly one call for each frame: a failed operation is not tried again, and no other
    // operation is run on the side.
    EXPECT_EQ(ranks->take_calls(), std::vector<std::string>{c.call});
  }
  EXPECT_FALSE(ranks->threads.used(loop_thread));
}

TEST_F(PeerServe, WithoutARankServiceEveryRankRequestIsRefusedInItsOwnAnswer) {
  Serving here(io, pool, "here");
  Machine head{"head"};
  pair(head, here.machine);
  const std::string no(kNoRanks);
  // Each request keeps the kind of answer its sender waits for. An abort succeeds, as nothing can
  // have been reserved here, and liveness is a plain "false": with no rank service no rank runs,
  // unlike an inspection that failed, which is refused.
  const std::vector<std::pair<PeerFrame, PeerFrame>> cases = {
      {preview_rank(), PeerFrame{PeerFrame::RankRefused{no}}},
      {prepare("e2"), PeerFrame{PeerFrame::Prepared{"e2", {cluster::PrepareReply::Refused{no}}}}},
      {PeerFrame{PeerFrame::Commit{"e2"}}, PeerFrame{PeerFrame::RankRefused{no}}},
      {PeerFrame{PeerFrame::Abort{"e2"}}, PeerFrame{PeerFrame::Aborted{"e2"}}},
      {PeerFrame{PeerFrame::IsRankAlive{"c2"}}, PeerFrame{PeerFrame::RankLiveness{"c2", false}}},
      {PeerFrame{PeerFrame::StopRank{"c2"}}, PeerFrame{PeerFrame::RankRefused{no}}},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.debug_text());
    auto answer = ask(head, here, request);
    ASSERT_TRUE(answer) << answer.error().joined();
    EXPECT_EQ(*answer, expected);
  }
}

// ---------------------------------------------------------------- ends

TEST_F(PeerServe, AFrameThatIsNoRequestEndsTheConnectionUnanswered) {
  Serving here(io, pool, "here", std::make_shared<RecordingRanks>());
  Machine caller{"caller"};
  // Paired with control and served with a rank service, so neither a missing grant nor missing
  // ranks can explain the closed connection.
  pair(caller, here.machine, true);
  // A reading, a second hello after the one that opened the link, and two frames that are answers
  // and not requests. Each goes out on a fresh connection, since the one before it was closed.
  for (const PeerFrame& frame : {vitals_frame(), hello_frame("caller"), reply(kStopped),
                                 PeerFrame{PeerFrame::RankStopped{"c1"}}}) {
    SCOPED_TRACE(frame.debug_text());
    auto answer = ask(caller, here, frame);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().joined(), kClosed);
  }
}

// A machine unpaired while its link is open loses the link at its next
// request, whatever the request, instead of keeping rank access for as
// long as it holds the link.
TEST_F(PeerServe, ACallerUnpairedWhileConnectedIsCutOffAtItsNextRequest) {
  auto ranks = std::make_shared<RecordingRanks>();
  Serving here(io, pool, "here", ranks);
  Machine caller{"caller"};
  for (const PeerFrame& next : {PeerFrame{PeerFrame::StopRank{"c1"}}, control(kStop)}) {
    SCOPED_TRACE(next.debug_text());
    // Paired anew in each round, because the round before removed the pin.
    pair(caller, here.machine, true);
    std::vector<Result<PeerFrame>> answers;
    converse(caller, here, [&](Caller& c) -> asio::awaitable<void> {
      const PeerFrame alive{PeerFrame::IsRankAlive{"c1"}};
      answers.push_back(co_await c.ask(alive));
      // Removed between two requests on one open link, after the handshake and the hellos have
      // passed, so the cut can only come from a check made for the request itself.
      // `value_or(false)` makes a failed removal and a pin that was not there both fail the
      // expectation.
      EXPECT_TRUE(here.machine.pins.remove(caller.id()).value_or(false));
      answers.push_back(co_await c.ask(next));
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0]) << answers[0].error().joined();
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error().joined(), kClosed);
    // The first request alone reached the rank service; the stop was dropped before it. The
    // launcher check after the loop says the same of the control request, which is not even
    // answered with a refusal.
    EXPECT_EQ(ranks->take_calls(), std::vector<std::string>{"is_alive c1"});
  }
  EXPECT_TRUE(here.launcher->stopped().empty());
}

// While the pins cannot be read nobody can be told apart: a rank request
// ends the connection, a control request is refused with the reason.
TEST_F(PeerServe, UnreadablePinsEndARankRequestAndRefuseAControlRequest) {
  auto ranks = std::make_shared<RecordingRanks>();
  Serving here(io, pool, "here", ranks);
  Machine caller{"caller"};
  pair(caller, here.machine, true);
  std::vector<Result<PeerFrame>> answers;
  converse(caller, here, [&](Caller& c) -> asio::awaitable<void> {
    // Broken only once the link is up, so that the requests meet the unreadable store and not the
    // handshake.
    here.machine.dir.write("peers.json", "[");
    const PeerFrame stop = control(kStop);
    const PeerFrame alive{PeerFrame::IsRankAlive{"c1"}};
    // The control request has to go first: it leaves the connection open, whereas the rank request
    // after it ends it.
    answers.push_back(co_await c.ask(stop));
    answers.push_back(co_await c.ask(alive));
  });
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]) << answers[0].error().joined();
  EXPECT_EQ(*answers[0], reply(ControlRep{ControlRep::Refused{
                             here.id(), AgentError{AgentError::ControlRefused{
                                            here.id(), "this agent's pin store could not be read; refusing control"}}}}));
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().joined(), kClosed);
  // The liveness question was dropped before it reached the rank service, although the caller had
  // been paired when it connected.
  EXPECT_TRUE(ranks->take_calls().empty());
}

}  // namespace
}  // namespace nimbrel::agent::daemon
