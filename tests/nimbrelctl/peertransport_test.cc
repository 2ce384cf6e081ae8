/*
 * Checks how the head's side of a ceremony step reads its answers, in three layers. The answer
 * rules are called directly on single frames; whole steps then run over pinned TLS against a
 * listener that plays a script; last, a ClusterDriver launches a cluster through the same
 * transport. In the middle layer a test installs a script with scripted(), drives one step with
 * run(), and compares the result or the recorded requests. The script has to be installed first,
 * because the address that a step dials belongs to the current listener.
 */
#include "nimbrelctl/peertransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/clusterdriver/driver.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/nimbrelctl/ceremony_peers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::peer {
namespace {

using namespace cli::peertransport;
using nimbrel::testing::real_files;

using namespace std::chrono_literals;
using identity::Identity;
using pins::PinStore;
using protocol::NodeId;
using nimbrel::testing::PeerListener;
using nimbrel::testing::PinnedOpener;
using nimbrel::testing::TempDir;
using tcp = boost::asio::ip::tcp;

const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kContainer = "nimbrel-duo-rank1";

// Builds an equal value at each call, so a test can send one and compare the request that was
// heard with another.
cluster::RankAssignment assignment() {
  return cluster::RankAssignment{NodeId{}, 1, 2, "10.0.0.1", 29500, "duo", "hash-1", {{"port", 9000}}};
}

// A frame that answers no step. The tests use it as filler that a step has to read past.
PeerFrame vitals() { return PeerFrame{PeerFrame::Vitals{protocol::NodeVitals{}}}; }

// ---------------------------------------------------------------- answer rules

template <class T, class Show>
std::string outcome(const Answer<T>& answer, Show show) {
  // An Answer has two layers. An empty outer one means the frame was not for this step and reading
  // goes on; an error in the inner one ends the step. Only a value in both is unwrapped twice for
  // show.
  if (!answer) return "dropped";
  if (!*answer) return "error: " + answer->error().joined();
  return "ok: " + show(**answer);
}

// Only Refused is looked for, so a default reply reads as prepared.
std::string reply_text(const cluster::PrepareReply& r) {
  const auto* refused = std::get_if<cluster::PrepareReply::Refused>(&r.value);
  return refused ? "refused " + refused->reason : "prepared";
}

// The frame's kind is judged before its epoch or container. A Prepared for "older" is dropped,
// since it may be a late answer to an earlier question, but an Aborted is an error to a prepare
// even when it carries the right epoch.
TEST(AnswerRules, EachStepTakesItsAnswerDropsAnotherEpochsOrContainersAndRefusesTheRest) {
  using F = PeerFrame;
  const F refused{F::RankRefused{"x"}};
  const std::string done = "ok: done";
  // Adds just the first unmapped key, in brackets: the command "docker run x" with the key "k"
  // becomes "docker run x [k]".
  auto preview = [](const F& f) {
    return outcome(preview_answer(f), [](const cluster::RankPreview& p) {
      return p.command + (p.unmapped.empty() ? "" : " [" + p.unmapped.front() + "]");
    });
  };
  auto prepare = [](const F& f) { return outcome(prepare_answer(f, kEpoch), reply_text); };
  auto commit = [](const F& f) { return outcome(commit_answer(f, kEpoch), [](const std::string& c) { return c; }); };
  auto abort = [](const F& f) { return outcome(abort_answer(f, kEpoch), [](Done) { return std::string("done"); }); };
  // An empty running means that docker could not say, and failure then holds its words. This keeps
  // "gone" apart from "unknown".
  auto liveness = [](const F& f) {
    return outcome(liveness_answer(f, kContainer), [](const clusterdriver::RankLiveness& l) {
      return l.running ? std::string(*l.running ? "running" : "gone") : "docker failed: " + l.failure;
    });
  };
  auto stop = [](const F& f) { return outcome(stop_answer(f, kContainer), [](Done) { return std::string("done"); }); };

  struct Case {
    std::string step;
    std::string got;
    std::string expected;
  };
  // The rules run while this table is being built, so each row already holds plain text and the
  // loop below only compares strings. An RankRefused shows how the steps differ: an error for
  // preview, commit and stop, a normal reply for prepare, a docker failure for liveness, and an
  // unexpected frame for abort.
  const std::vector<Case> cases = {
      {"preview", preview(F{F::RankPreviewed{"docker run x", {"k"}}}), "ok: docker run x [k]"},
      {"preview", preview(F{F::RankRefused{"this node does not ship recipe duo"}}),
       "error: this node does not ship recipe duo"},
      {"preview", preview(F{F::PairRefused{"x"}}), R"(error: expected a rank preview, got PairRefused { reason: "x" })"},
      {"prepare", prepare(F{F::Prepared{kEpoch, {}}}), "ok: prepared"},
      {"prepare", prepare(F{F::Prepared{"older", {}}}), "dropped"},
      {"prepare", prepare(F{F::RankRefused{"busy"}}), "ok: refused busy"},
      {"prepare", prepare(F{F::Aborted{kEpoch}}),
       R"(error: expected a prepare result, got Aborted { epoch: "0123456789abcdef0123456789abcdef" })"},
      {"commit", commit(F{F::Committed{kEpoch, kContainer}}), "ok: " + kContainer},
      {"commit", commit(F{F::Committed{"older", kContainer}}), "dropped"},
      {"commit", commit(F{F::RankRefused{"docker run exited 125"}}), "error: docker run exited 125"},
      {"commit", commit(F{F::Aborted{"older"}}), R"(error: expected a commit result, got Aborted { epoch: "older" })"},
      {"abort", abort(F{F::Aborted{kEpoch}}), done},
      {"abort", abort(F{F::Aborted{"older"}}), "dropped"},
      {"abort", abort(refused), R"(error: expected an abort acknowledgement, got RankRefused { reason: "x" })"},
      {"liveness", liveness(F{F::RankLiveness{kContainer, false}}), "ok: gone"},
      {"liveness", liveness(F{F::RankLiveness{"nimbrel-duo-rank2", true}}), "dropped"},
      // A machine refuses a liveness question only when its docker failed.
      {"liveness", liveness(F{F::RankRefused{"docker inspect exited 1: Cannot connect"}}),
       "ok: docker failed: docker inspect exited 1: Cannot connect"},
      {"liveness", liveness(F{F::Aborted{"older"}}), R"(error: expected a liveness answer, got Aborted { epoch: "older" })"},
      {"stop", stop(F{F::RankStopped{kContainer}}), done},
      {"stop", stop(F{F::RankStopped{"nimbrel-duo-rank2"}}), "dropped"},
      {"stop", stop(refused), "error: x"},
      {"stop", stop(F{F::Aborted{"older"}}), R"(error: expected a stop acknowledgement, got Aborted { epoch: "older" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.step;
}

// ---------------------------------------------------------------- over the wire

// What the scripted rank's agent says after the request: a frame, or raw
// bytes, each after a pause.
struct Say {
  // A PeerFrame goes through write_frame, while a string is written as it stands, which lets a
  // script send bytes that are no valid frame.
  std::variant<PeerFrame, std::string> what;
  std::chrono::milliseconds after{0};
};

// The closure owns the script, and the coroutine reads it through the closure, so the listener has
// to keep the closure alive until the coroutine ends. The request is ignored: the same script
// plays whatever was asked. An empty script sends nothing, which the tests use for a peer that
// stays silent.
PeerListener::Answer play(std::vector<Say> script) {
  return [script](TlsStream& s, const PeerFrame&) -> boost::asio::awaitable<void> {
    for (const Say& say : script) {
      // A zero pause starts no timer, so frames without one follow each other directly.
      if (say.after > 0ms) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, say.after);
        (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (const auto* frame = std::get_if<PeerFrame>(&say.what)) {
        // A failed write ends the script quietly. That is normal here, since a step may hang up
        // before the script is over, as it does at the frame limit.
        if (!co_await write_frame(s, *frame)) co_return;
      } else {
        const auto& bytes = std::get<std::string>(say.what);
        auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
      }
    }
  };
}

class CeremonySteps : public ::testing::Test {
 protected:
  // Each side pins the other, because the handshake checks both identities. A test that wants a
  // refusal takes a pin away or expects another node.
  CeremonySteps() {
    nimbrel::testing::pin(head_pins, rank_id, "rank");
    nimbrel::testing::pin(rank_pins, head_id, "head");
  }

  // Puts a new listener in place of the last one. Port 0 lets the system pick a free port, so at()
  // and where() can change with each call and must be read afterwards.
  void scripted(std::vector<Say> script) {
    peer = std::make_unique<PeerListener>(rank_id, rank_pins, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                          play(std::move(script)));
  }
  SocketAddress at() const { return peer->address(); }
  std::string where() const { return fleet::socket_text(at()); }
  NodeId rank() const { return rank_id.node_id(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Stays empty if the task throws or is still waiting when the time is up; the two cases are
    // told apart below.
    std::optional<T> out;
    std::exception_ptr failed;
    // The value means something only when there is no exception, so the exception is looked at
    // first.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failed = e;
      if (!e) out.emplace(std::move(value));
    });
    // An io_context that ran out of work stays stopped, and a second run would return at once
    // without starting the task. The restart is what lets one test run several steps.
    io.restart();
    io.run_for(30s);
    // A thrown exception is passed on before the check for a missing value, which would otherwise
    // hide the real cause behind "did not finish".
    if (failed) std::rethrow_exception(failed);
    if (!out) throw std::runtime_error("the step did not finish");
    return std::move(*out);
  }
  // Returns false both for a task that threw and for one still unfinished after 30 s, so a true
  // result shows that the step came to an end without an exception.
  bool run(boost::asio::awaitable<void> task) {
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { done = !e; });
    io.restart();
    io.run_for(30s);
    return done;
  }

  // Whether any connection got as far as a request.
  bool any_request() const {
    for (const auto& h : peer->heard()) {
      if (h.request) return true;
    }
    return false;
  }

  // The directories come before the pin stores that keep their files in them, and are therefore
  // removed after them.
  TempDir head_dir, rank_dir;
  Identity head_id = Identity::generate();
  Identity rank_id = Identity::generate();
  PinStore head_pins{real_files(), head_dir.path()};
  PinStore rank_pins{real_files(), rank_dir.path()};
  // Shared with the transport so that a test can ask it afterwards how many links were tried.
  std::shared_ptr<PinnedOpener> opener = std::make_shared<PinnedOpener>(head_id, head_pins);
  // The values are short to keep timeouts quick, and differ so that a step using the wrong one can
  // be noticed: an answer that comes after 450 ms has to reach a commit and a liveness, which a
  // 300 ms deadline would miss.
  PeerTransport transport{opener, StepDeadlines{300ms, 600ms, 450ms, 500ms}};
  // Null until scripted() or the test itself sets it; at() and where() must not be called before
  // that.
  std::unique_ptr<PeerListener> peer;
  // Declared last so that it is destroyed first: a coroutine still suspended in it goes away while
  // the transport and the listener it may refer to exist.
  boost::asio::io_context io;
};

TEST_F(CeremonySteps, AStepSendsItsOneRequestAndTakesTheAnswer) {
  scripted({{PeerFrame{PeerFrame::RankPreviewed{"docker run -d img", {"alpha_note"}}}}});
  auto shown = run(transport.preview(rank(), at(), assignment()));
  ASSERT_TRUE(shown) << shown.error().joined();
  EXPECT_EQ(shown->command, "docker run -d img");
  EXPECT_EQ(shown->unmapped, std::vector<std::string>{"alpha_note"});
  auto heard = peer->heard();
  // One connection for the whole step, so the request below is the only one that was sent.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].request, PeerFrame{PeerFrame::PreviewRank{assignment()}});
  // A ceremony step introduces this node without announcing its addresses.
  ASSERT_TRUE(heard[0].hello && heard[0].hello->is<PeerFrame::Hello>());
  EXPECT_TRUE(heard[0].hello->get_if<PeerFrame::Hello>()->addresses.empty());
}

TEST_F(CeremonySteps, TheEighthFrameIsTakenAndANinthIsNeverRead) {
  const PeerFrame other{PeerFrame::RankLiveness{"nimbrel-duo-rank2", true}};
  const PeerFrame answer{PeerFrame::RankLiveness{kContainer, false}};
  // Seven dropped frames make the answer the eighth, which is taken. Eight make it the ninth, and
  // the step gives up before reading it.
  for (std::size_t dropped : {7u, 8u}) {
    SCOPED_TRACE(dropped);
    std::vector<Say> script;
    // Even places hold vitals and odd ones an answer about another container. Both kinds are
    // dropped and both count towards the limit.
    for (std::size_t i = 0; i < dropped; ++i) script.push_back({i % 2 ? other : vitals()});
    script.push_back({answer});
    scripted(std::move(script));
    auto alive = run(transport.liveness(rank(), {at()}, kContainer));
    if (dropped == 7) {
      ASSERT_TRUE(alive) << alive.error().joined();
      EXPECT_EQ(*alive, clusterdriver::RankLiveness::answer(false));
    } else {
      ASSERT_FALSE(alive);
      EXPECT_EQ(alive.error().joined(), where() + " kept sending vitals instead of answering the liveness");
    }
  }
}

// Every read has a deadline of its own: a peer that sends vitals more often
// than the deadline keeps the step going up to the frame limit, and one that
// falls silent fails it at the next deadline.
TEST_F(CeremonySteps, VitalsKeepAStepWaitingOnlyAsLongAsTheyComeAndOnlyForEightFrames) {
  // Eight pauses of 150 ms add up to 1200 ms, longer than the longest deadline in the fixture,
  // while each single pause stays under the shortest, 300 ms. A deadline for the whole step would
  // end this with the timeout text instead of the one about vitals.
  std::vector<Say> chatty(8, Say{vitals(), 150ms});
  // A valid answer in ninth place: the failure below shows that it was not taken.
  chatty.push_back({PeerFrame{PeerFrame::RankPreviewed{"docker run", {}}}, 150ms});
  scripted(chatty);
  auto shown = run(transport.preview(rank(), at(), assignment()));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().joined(), where() + " kept sending vitals instead of answering the preview");

  // After two frames the peer is silent with the limit still far off, so this time the deadline
  // ends the step and the text says so.
  scripted({{vitals(), 150ms}, {vitals(), 150ms}});
  shown = run(transport.preview(rank(), at(), assignment()));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().joined(), where() + " did not answer the preview in time");
}

TEST_F(CeremonySteps, APrepareTakesTheAnswerForItsOwnEpoch) {
  // The stale frame carries a refusal, so taking it by mistake would show up as "refused stale".
  scripted({{PeerFrame{PeerFrame::Prepared{"older", cluster::PrepareReply{cluster::PrepareReply::Refused{"stale"}}}}},
            {PeerFrame{PeerFrame::Prepared{kEpoch, {}}}}});
  EXPECT_EQ(reply_text(run(transport.prepare(rank(), at(), kEpoch, assignment()))), "prepared");
  auto heard = peer->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].request, (PeerFrame{PeerFrame::Prepare{assignment(), kEpoch}}));
}

// What each operation makes of one answer, over the wire: its own deadline,
// refusals as the step defines them, and a prepare that never fails.
TEST_F(CeremonySteps, EachOperationReportsItsAnswerOrWhyThereWasNone) {
  const PeerFrame pair_refused{PeerFrame::PairRefused{"x"}};
  const PeerFrame refused{PeerFrame::RankRefused{"x"}};
  struct Case {
    std::string op;
    std::vector<Say> script;
    std::string expected;  // with <addr> for the address
  };
  // Rows with an empty script wait out the step's deadline. The two rows with a 450 ms pause must
  // still succeed. A prepare turns even a timeout or an unexpected frame into a refusal, prefixed
  // with "could not be reached", so that its caller has one kind of result to handle.
  const std::vector<Case> cases = {
      {"prepare",
       {{PeerFrame{PeerFrame::RankRefused{"this node is already reserved for a launch of duo"}}}},
       "refused this node is already reserved for a launch of duo"},
      {"prepare", {{pair_refused}},
       R"(refused could not be reached: expected a prepare result, got PairRefused { reason: "x" })"},
      {"prepare", {}, "refused could not be reached: <addr> did not answer the prepare in time"},
      {"commit", {{PeerFrame{PeerFrame::Committed{kEpoch, kContainer}}}}, "ok " + kContainer},
      {"commit", {{PeerFrame{PeerFrame::RankRefused{"docker run exited 125: no such image"}}}},
       "error docker run exited 125: no such image"},
      {"commit", {{PeerFrame{PeerFrame::Committed{kEpoch, kContainer}}, 450ms}}, "ok " + kContainer},
      {"commit", {}, "error <addr> did not answer the commit in time"},
      {"liveness", {{refused}}, "docker failed x"},
      {"liveness", {{PeerFrame{PeerFrame::RankLiveness{kContainer, true}}, 450ms}}, "ok true"},
      {"liveness", {}, "error <addr> did not answer the liveness in time"},
      {"stop", {{PeerFrame{PeerFrame::RankStopped{kContainer}}}}, "ok"},
      {"stop", {{refused}}, "error x"},
      {"stop", {}, "error <addr> did not answer the stop in time"},
      {"abort", {{refused}}, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " expecting " + c.expected);
    // Each case gets a listener of its own, so no frame of an earlier script can reach it, and
    // <addr> has to be filled in after this.
    scripted(c.script);
    std::string got;
    if (c.op == "prepare") {
      got = reply_text(run(transport.prepare(rank(), at(), kEpoch, assignment())));
    } else if (c.op == "commit") {
      auto r = run(transport.commit(rank(), at(), kEpoch));
      got = r ? "ok " + *r : "error " + r.error().joined();
    } else if (c.op == "liveness") {
      auto r = run(transport.liveness(rank(), {at()}, kContainer));
      if (!r) got = "error " + r.error().joined();
      else got = r->running ? fmt::format("ok {}", *r->running) : "docker failed " + r->failure;
    } else if (c.op == "stop") {
      auto r = run(transport.stop(rank(), {at()}, kContainer));
      got = r ? "ok" : "error " + r.error().joined();
    } else {
      // An abort has no result to compare. All that can be checked is that the refusal it was sent
      // did not surface as an exception.
      got = run(transport.abort(rank(), at(), kEpoch)) ? "nothing" : "threw";
    }
    std::string expected = c.expected;
    // The port is known only now, so the six characters of "<addr>" are replaced here. The local
    // position hides the method at() within this statement, while where() still calls the method.
    if (auto at = expected.find("<addr>"); at != std::string::npos) expected.replace(at, 6, where());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(CeremonySteps, AFrameThatDoesNotDecodeEndsTheStep) {
  // The size of 6 is given because the text begins with NUL bytes, and building a string from the
  // bare literal would stop at the first. The valid answer behind it must not rescue the step: an
  // undecodable frame is an error, not one more frame to drop.
  scripted({{vitals()}, {std::string("\0\0\0\x02{}", 6)}, {PeerFrame{PeerFrame::RankStopped{kContainer}}}});
  auto stopped = run(transport.stop(rank(), {at()}, kContainer));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "decoding a peer frame");
}

TEST_F(CeremonySteps, NoRequestReachesAMachineThatIsNotTheOneExpected) {
  // Pinned as well, so that the first failure can only come from the listener being a different
  // machine, not from a missing pin.
  const Identity elsewhere = Identity::generate();
  nimbrel::testing::pin(head_pins, elsewhere, "elsewhere");
  scripted({{PeerFrame{PeerFrame::RankStopped{kContainer}}}});

  // Pinned, but not the machine this rank is on.
  auto stopped = run(transport.stop(elsewhere.node_id(), {at()}, kContainer));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "TLS handshake");
  EXPECT_NE(stopped.error().joined().find("expected " + elsewhere.node_id().to_string()), std::string::npos)
      << stopped.error().joined();

  // The right machine, no longer pinned.
  ASSERT_TRUE(head_pins.remove(rank()));
  auto reply = run(transport.prepare(rank(), at(), kEpoch, assignment()));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(reply_text(reply).rfind("refused could not be reached: TLS handshake: ", 0), 0u) << reply_text(reply);
  EXPECT_NE(reply_text(reply).find("is not paired"), std::string::npos) << reply_text(reply);

  // Both attempts count as opened although neither handshake succeeded, so the links were really
  // tried before the check that no request was heard.
  EXPECT_EQ(opener->opened(), 2);
  EXPECT_FALSE(any_request());
}

TEST_F(CeremonySteps, APrepareToAMachineThatIsOffIsARefusalAndAnAbortSaysNothing) {
  SocketAddress closed;
  {
    // Binding to port 0 finds a free port, and closing the acceptor at the end of the block leaves
    // nobody listening there, so that a connection to it is refused at once instead of timing out.
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint();
  }
  auto reply = run(transport.prepare(rank(), closed, kEpoch, assignment()));
  EXPECT_EQ(reply_text(reply), fmt::format("refused could not be reached: connecting to {}: Connection refused "
                                           "(os error 111)",
                                           fleet::socket_text(closed)));
  EXPECT_TRUE(run(transport.abort(rank(), closed, kEpoch)));
}

// The questions and stops of a running launch go to every address the
// machine is known at, in turn, as every dial of a paired machine does: on
// past one where no link opens (nothing was sent there), never past one
// where a link opened, and where it answered is noted for the next dial.
TEST_F(CeremonySteps, AStepGivenSeveralAddressesGoesOnOnlyPastThoseWhereNoLinkOpened) {
  nimbrel::testing::FakeClock clock;
  auto contacts = std::make_shared<fleet::Contacts>(clock);
  auto noting = std::make_shared<PinnedOpener>(head_id, head_pins, contacts);
  // Has the same deadlines as the fixture's transport, but its opener is given the contacts, which
  // the fixture's opener is not.
  PeerTransport across{noting, StepDeadlines{300ms, 600ms, 450ms, 500ms}};
  auto nobody_at = [&](const char* ip) { return SocketAddress(boost::asio::ip::make_address(ip), at().port()); };
  auto refused_at = [&](const char* ip) {
    const std::string where = fleet::socket_text(nobody_at(ip));
    // The address appears twice: first as the label of this attempt in the combined error, then
    // inside the connection error itself.
    return fmt::format("{}: connecting to {}: Connection refused (os error 111)", where, where);
  };

  // Renumbered: nothing listens where it was; it answers where it is now.
  scripted({{PeerFrame{PeerFrame::RankLiveness{kContainer, true}}}});
  auto alive = run(across.liveness(rank(), {nobody_at("127.0.0.2"), at()}, kContainer));
  ASSERT_TRUE(alive) << alive.error().joined();
  EXPECT_EQ(*alive, clusterdriver::RankLiveness::answer(true));
  EXPECT_EQ(noting->opened(), 2);
  ASSERT_TRUE(contacts->contact(rank()));
  EXPECT_EQ(contacts->contact(rank())->answered, at());

  // Nothing anywhere: every address says what it did, and that none answered.
  auto stopped = run(across.stop(rank(), {nobody_at("127.0.0.2"), nobody_at("127.0.0.3")}, kContainer));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(reach::was_never_reached(stopped.error()));
  EXPECT_EQ(stopped.error().joined(),
            refused_at("127.0.0.2") + "; " + refused_at("127.0.0.3") + ": no address answered");

  // A link opened and the step failed there: asked nowhere else.
  scripted({});
  // The listening address comes first here. The silent peer may have received the stop, so its
  // timeout is final and the second address is left alone.
  stopped = run(across.stop(rank(), {at(), nobody_at("127.0.0.2")}, kContainer));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().joined(), where() + " did not answer the stop in time");
  // Two attempts for the liveness, two for the stop that found nobody, and one for this stop. A
  // sixth would mean that it had gone on to the second address.
  EXPECT_EQ(noting->opened(), 5);
  EXPECT_FALSE(reach::was_never_reached(stopped.error()));
}

// ---------------------------------------------------------------- with the driver

// The head's driver launching a two-machine cluster whose other rank is
// served over pinned TLS: the epochs and containers of its requests are the
// ones the far rank service sees and answers about.
TEST_F(CeremonySteps, TheDriverRunsACeremonyWithAnotherMachinesAgent) {
  nimbrel::testing::CallLog log;
  auto far = std::make_shared<nimbrel::testing::ScriptedRankService>(log, "far");
  far->container = std::string(kContainer);
  // Set directly instead of through scripted(), because the answers have to come from the rank
  // service and follow each request, which a fixed script cannot do.
  peer = std::make_unique<PeerListener>(rank_id, rank_pins, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                        nimbrel::testing::answer_through(far));

  auto fleet = std::make_shared<nimbrel::testing::ListedFleet>();
  auto address = [](std::string addr) {
    return std::vector<protocol::NodeAddress>{{"eth0", std::move(addr), 8, protocol::LinkClass::Roce, 100000, true}};
  };
  protocol::NodeDescriptor head;
  head.id = head_id.node_id();
  head.name = protocol::DisplayName("head");
  head.is_local = true;
  head.addresses = address("127.0.0.1");
  head.launchability = {true, ""};
  // Copied from the head so that addresses and launchability match; what makes it a remote, paired
  // machine is then set on the copy.
  protocol::NodeDescriptor other = head;
  other.id = rank();
  other.name = protocol::DisplayName("far");
  other.is_local = false;
  other.pairing = protocol::PairingState::Paired;
  fleet->listing = {head, other};
  // Writes to the same log as the far service, which is why the calls are filtered by prefix
  // further down.
  auto near = std::make_shared<nimbrel::testing::ScriptedRankService>(log, "near");

  nimbrel::agent::BlockingPool pool(1);
  auto peer_transport = std::make_shared<PeerTransport>(opener);
  // The port is that of the listener set up above, so the driver's requests for the other machine
  // end up there.
  clusterdriver::ClusterDriver driver(clusterdriver::DriverParts{
      fleet, near, peer_transport, &pool, 0s, at().port(), {}});
  const auto duo = *protocol::RecipeId::parse("duo");

  auto prepared = run(driver.prepare(duo, {rank(), head.id}, head.id, {}));
  ASSERT_TRUE(prepared) << prepared.error();
  // Checked apart from the result itself: a prepare can succeed as a call and still hold a rank
  // that refused, and its reason is then printed.
  ASSERT_TRUE(prepared->may_commit) << prepared->ranks[1].reason;
  auto rows = run(driver.commit(prepared->epoch));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->ranks.at(1).container, kContainer);
  // An empty value is the supervision finding nothing to report while both ranks are alive.
  EXPECT_EQ(run(driver.supervise()).value(), std::nullopt);
  ASSERT_TRUE(run(driver.stop_cluster()));

  std::vector<std::string> far_calls;
  for (const auto& call : log.entries()) {
    if (call.starts_with("far")) far_calls.push_back(call);
  }
  // Prepare and start carry the epoch that the driver made up, while the later calls name the
  // container that the far side returned at the start. The far rank is asked twice whether it is
  // alive before it is stopped.
  EXPECT_EQ(far_calls, (std::vector<std::string>{"far prepare " + prepared->epoch, "far start " + prepared->epoch,
                                                 "far alive " + kContainer, "far alive " + kContainer,
                                                 "far stop " + kContainer}));
}

}  // namespace
}  // namespace nimbrel::agent::peer
