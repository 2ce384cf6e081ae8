#pragma once
// The head's side of a launch across several machines: previews, the
// prepare and commit ceremony under an epoch, the abort, the stop, and the
// supervision of the cluster it started. Ranks are handled one after
// another in rank order; this node's own rank through its rank service on
// the blocking pool, every other rank through the ceremony transport.
//
// Between requests the driver keeps the prepare that waits for its commit
// and the cluster it started, each behind its own lock that is held only to
// look at, take or replace the value. Both are recorded: a prepare from
// before its first rank is asked until it is committed or dropped, and the
// cluster from before its first rank starts until nothing of it runs, so
// that an agent stopped at any moment (a crash, a service stop, an upgrade)
// finds every reservation and every rank it may have left. A commit whose
// record cannot be written starts nothing; a later write that fails is said
// on this node's row and tried again on every supervision pass.
// A rank that a teardown could not stop stays recorded and
// is tried again on every supervision pass, and no other cluster starts
// until it has stopped or the user forgot its machine; meanwhile the
// machine's row carries an alert that says so. Prepare, commit, abort, stop and
// supervision take turns: each waits until the one before it has finished,
// so no ceremony sees another's half-done state (a prepare that passed its
// look at the running cluster while a commit still starts ranks, a stop and
// a teardown of the same cluster). Previews change nothing and never wait
// for a turn.
//
// Supervision asks each rank of the running cluster, every pass, whether it
// still runs, and tears the whole cluster down once one is gone. It says so
// in the log and on the lost machines' rows the moment it decides; the stops
// follow. Those alerts stay until another launch starts; a machine that
// still holds a rank a teardown could not stop shows that instead, until it
// has stopped. Liveness questions and stops go to every address the fleet
// knows the machine at now, where it last answered first, then where the
// plan found it: a machine renumbered while its rank runs is followed there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/clusterdriver/resolve.h"
#include "nimbrelctl-agent/clusterdriver/ceremony_transport.h"
#include "nimbrelctl-agent/clusterdriver/kept.h"
#include "nimbrelctl-agent/clusterdriver/record.h"
#include "nimbrelctl-agent/fleet/alerts.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-agent/session/cluster_control.h"
#include "nimbrelctl-protocol/ports.h"

namespace nimbrel::agent::clusterdriver {

using Duration = std::chrono::steady_clock::duration;

// How long a commit lets its ranks run before it asks whether they still do:
// an engine that cannot reach the rendezvous or load its model exits within
// seconds.
inline constexpr std::chrono::seconds kSettle{5};
// How long a rank's liveness may go unanswered before it counts as gone.
inline constexpr std::chrono::minutes kUnanswered{1};
// How long an agent that is shutting down gives the pending prepare's
// machines to release their reservations; its record lets the next start
// release whatever was not.
inline constexpr std::chrono::seconds kReleaseAtShutdown{5};

// Waits out the settle time on the commit's own task, without holding a
// thread. The default is an Asio timer; tests may stand in a wait that only
// records how long it was asked for.
using SettleWait = std::function<boost::asio::awaitable<void>(Duration)>;

// The settle time as the failure text shows it: whole seconds, fractions
// dropped, but at least 1.
std::uint64_t settle_seconds(Duration settle);

struct DriverParts {
  std::shared_ptr<const fleet::FleetView> fleet;
  std::shared_ptr<cluster::RankService> rank_service;
  std::shared_ptr<const CeremonyTransport> transport;
  // Takes the blocking work: the listing, the recipe lookups and every call
  // of this node's rank service but `release` run there, never on the thread
  // of the ceremony. Never null; outlives every ceremony.
  Blocking* blocking = nullptr;
  Duration settle = kSettle;
  std::uint16_t peer_port = protocol::kPeerPort;
  SettleWait settle_wait = {};
  // Supervision tears a cluster down at once when a rank is known to have
  // stopped. A liveness question that fails (a lost packet, a machine too
  // busy to answer, a container runtime that does not answer) says nothing
  // yet about the rank, so only one that has failed on every pass for this
  // long counts as a gone rank. A machine that gave no answer keeps its
  // rank while it has been heard from within as long: its listener may be
  // too busy to take the question. One whose docker answered with an error
  // gets no such grace: a docker that fails that long has most likely lost
  // its containers, and the ranks elsewhere wait at the rendezvous.
  Duration unanswered = kUnanswered;
  // When each machine last proved its key to this agent, on any link (null:
  // never). A machine whose listener is too busy to take the question may
  // still be reaching this agent's own.
  std::shared_ptr<const fleet::Contacts> contacts = {};
  // The clock those failures and contacts are timed by; tests stand in
  // their own.
  std::function<std::chrono::steady_clock::time_point()> now = {};
  // Where the running cluster is kept across restarts of the agent (null:
  // nowhere), and the cluster an earlier run of the agent left in it, which
  // the driver runs and supervises from the start.
  std::shared_ptr<const ClusterRecord> record = {};
  std::optional<RunningCluster> resumed = {};
  // Where a record that cannot be written, and a teardown supervision
  // decides on, are said; null says nothing.
  std::FILE* log = nullptr;
  // The wall clock, in Unix seconds, by which a teardown notes since when
  // it has not stopped a rank; the default is the system's.
  std::function<std::uint64_t()> unix_now = {};
  // Where the alerts about the cluster are shown (null: nowhere): on each
  // machine supervision lost, why the cluster was torn down; on each that
  // holds a rank a teardown could not stop yet, what to do about it; on this
  // node's row, while the running cluster cannot be recorded. The driver
  // owns the alerts of kinds peer_lost and disk_low on it.
  std::shared_ptr<fleet::AlertBoard> alerts = {};
  // This node, on whose row the alert about the record shows.
  protocol::NodeId self = {};
  // Set when the record an earlier run left could not be read: the refusal
  // of every prepare for as long as anything stands in its place, since the
  // first write of a new launch would replace it (RecordFile::resume).
  std::optional<std::string> unreadable_record = {};
};

// What a liveness question learned about one rank.
struct Liveness {
  enum class State {
    Running,
    Stopped,
    Failing,     // the rank's machine answered, but its docker could not tell
    Unanswered,  // no answer came
  };
  State state = State::Running;
  std::string why;  // Failing: docker's error; Unanswered: why none came
  // Unanswered: nothing answered at any address the machine is known at.
  bool unreachable = false;
};

class ClusterDriver final : public session::ClusterControl {
 public:
  explicit ClusterDriver(DriverParts parts);

  boost::asio::awaitable<session::ClusterResult<session::PreviewOutcome>> preview(
      protocol::RecipeId recipe, std::vector<protocol::NodeId> nodes, protocol::NodeId head,
      protocol::SettingsMap settings) override;
  boost::asio::awaitable<session::ClusterResult<session::PrepareOutcome>> prepare(
      protocol::RecipeId recipe, std::vector<protocol::NodeId> nodes, protocol::NodeId head,
      protocol::SettingsMap settings) override;
  boost::asio::awaitable<session::ClusterResult<session::CommitOutcome>> commit(std::string epoch) override;
  boost::asio::awaitable<void> abort(std::string epoch) override;
  boost::asio::awaitable<session::ClusterResult<std::vector<protocol::msg::RankStarted>>> stop_cluster() override;
  boost::asio::awaitable<session::ClusterResult<std::optional<session::TeardownReport>>> supervise() override;

  // For an agent that is shutting down: releases the reservations of the
  // prepare that waits for its commit and forgets it, once the ceremony
  // under way has finished. Returns at once when nothing is pending, and
  // after `bound` at the latest, leaving the record to the next start.
  boost::asio::awaitable<void> release_at_shutdown(Duration bound = kReleaseAtShutdown);

 private:
  // One ceremony at a time, in the order they asked. A turn ends when its
  // holder goes away, whatever way its ceremony ended.
  class Turns {
   public:
    class Turn {
     public:
      explicit Turn(Turns* owner) : owner_(owner) {}
      Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
      Turn(const Turn&) = delete;
      Turn& operator=(const Turn&) = delete;
      Turn& operator=(Turn&&) = delete;
      ~Turn();

     private:
      Turns* owner_;
    };

    Turns() : slot_(home_.get_executor(), 1) {}
    boost::asio::awaitable<Turn> wait();

   private:
    // The slot's own context, never run: a turn is handed over on the
    // waiter's executor. Not the agent's loop or pool, which the driver may
    // outlive when the agent shuts down.
    boost::asio::io_context home_;
    // Holding the one buffered message is holding the turn; a waiter's send
    // is queued behind it and completes when the holder takes it back.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  };

  using Started = std::vector<protocol::msg::RankStarted>;

  boost::asio::awaitable<std::expected<ResolvedPlan, std::string>> resolve(Selection selection, std::string epoch);
  boost::asio::awaitable<std::optional<std::string>> warning(Selection selection);

  boost::asio::awaitable<session::ClusterResult<session::PrepareOutcome>> prepare_ceremony(Selection selection);
  boost::asio::awaitable<session::ClusterResult<Started>> commit_ceremony(std::string epoch);
  boost::asio::awaitable<void> abort_ceremony(std::string epoch);
  boost::asio::awaitable<session::ClusterResult<Started>> stop_ceremony();
  boost::asio::awaitable<session::ClusterResult<std::optional<session::TeardownReport>>> supervise_cluster();

  using Report = std::optional<session::TeardownReport>;

  // Releases the epoch's reservation on each rank, in order.
  boost::asio::awaitable<void> abort_ranks(std::string epoch, std::vector<ResolvedRank> ranks);

  // A row of a running cluster whose rank did not stop, and why.
  struct Unstopped {
    protocol::msg::RankStarted row;
    std::string why;  // the error's full text
  };
  // `cluster` with a row for every rank of its plan: its own, or one named
  // as the rank's machine names its container.
  static RunningCluster every_rank(RunningCluster cluster);
  // Tries to stop every row of `cluster`, in order; the rows that did not.
  boost::asio::awaitable<std::vector<Unstopped>> stop_rows(const RunningCluster& cluster);
  // What is left of `cluster` once `unstopped` are all its rows that still
  // run: nothing, or those rows as a teardown.
  std::optional<RunningCluster> left_of(const RunningCluster& cluster, const std::vector<Unstopped>& unstopped) const;
  // Tries to stop every row of `cluster` and keeps what did not stop as a
  // teardown; the rows that did not, or nothing when the running lock is
  // poisoned.
  boost::asio::awaitable<std::optional<std::vector<Unstopped>>> tear_down(RunningCluster cluster);
  // Puts `cluster` in place of the running cluster and on the machines'
  // rows; false when the lock is poisoned.
  bool hold(std::optional<RunningCluster> cluster);
  // The same, and in the record.
  boost::asio::awaitable<bool> keep(std::optional<RunningCluster> cluster);
  // Writes `what` as the record (nothing: removes it), notes whether that
  // failed, says so once in the log, and shows or clears this node's alert.
  boost::asio::awaitable<Status> record(std::optional<RunningCluster> what);
  // What the record holds when it is up to date: the running cluster, else
  // the pending prepare, else the prepare an earlier run left; an error
  // when a lock is poisoned.
  Result<std::optional<RunningCluster>> to_record();
  // Writes the record as it should be now; false when it could not be, or
  // a lock is poisoned.
  boost::asio::awaitable<bool> rewrite();
  // Releases the reservations of the prepare an earlier run of the agent
  // left, says so in the log and forgets it.
  boost::asio::awaitable<void> release_left_prepare();

  // The commit's way out when the rank at `failed` did not start, and when a
  // rank was not running after the settle time.
  boost::asio::awaitable<session::ClusterResult<Started>> failed_start(RunningCluster cluster, std::size_t failed,
                                                                       std::string why);
  boost::asio::awaitable<session::ClusterResult<Started>> failed_settle(RunningCluster cluster,
                                                                        std::vector<std::string> trouble);
  // A supervision pass over a cluster being torn down: the rows on machines
  // the user unpaired are forgotten, the others tried again; a report when
  // a row was forgotten or the last one stopped.
  boost::asio::awaitable<session::ClusterResult<Report>> finish_teardown(RunningCluster cluster);
  // The first supervision pass over the cluster of a commit that never
  // finished: every rank of its plan is stopped and every reservation
  // released.
  boost::asio::awaitable<session::ClusterResult<Report>> abandoned_commit(RunningCluster cluster);
  // Where to dial each rank's machine now, by node: the fleet's addresses
  // for it in their order, then the one the plan found. This node's own
  // rank has none.
  using Dials = std::map<protocol::NodeId, std::vector<SocketAddress>>;
  boost::asio::awaitable<Dials> dials_of(const std::vector<ResolvedRank>& ranks);
  // The addresses of `rank` in `dials`, else where the plan found it.
  static std::vector<SocketAddress> dialled(const ResolvedRank& rank, const Dials& dials);
  // Where each row's machine is now, as the fleet knows it: whether it is
  // still pinned (a row of this node, or one whose pins cannot be read,
  // counts as pinned), and where it is dialled first (nothing: this node, or
  // nowhere known).
  struct Whereabouts {
    bool pinned = true;
    std::optional<SocketAddress> at;
  };
  boost::asio::awaitable<std::vector<Whereabouts>> whereabouts_of_rows(const RunningCluster& cluster);

  // One rank's step, this node's or another machine's.
  boost::asio::awaitable<Result<std::string>> start_rank(const ResolvedRank& rank, const std::string& epoch);
  boost::asio::awaitable<Liveness> rank_liveness(const ResolvedRank& rank, const std::string& container,
                                                 const Dials& dials);
  // Whether the rank's machine proved itself to this agent less than the
  // patience before `now`. This node is always heard from.
  bool heard_lately(const ResolvedRank& rank, std::chrono::steady_clock::time_point now) const;
  boost::asio::awaitable<Status> stop_rank(const ResolvedRank& rank, const std::string& container, const Dials& dials);

  // Writes a line to the log, if any.
  void say(const std::string& line) const;
  // Shows the alerts about `cluster`, the one kept now, and the notice of
  // the last teardown supervision decided on.
  void show_alerts(const std::optional<RunningCluster>& cluster) const;

  // Runs `job` through the blocking work. A job that throws becomes an error
  // naming what it was `doing`, so that a rank's call that ends abnormally
  // is that rank's failure and the request still gets its answer.
  template <class F>
  boost::asio::awaitable<Result<std::invoke_result_t<F&>>> blocking_call(F job, const char* doing);

  // A rank of the running cluster whose liveness questions have failed on
  // every pass since `since`, the last error its docker answered with
  // meanwhile, if it answered at all, and whether the last question found
  // nothing at any address.
  struct Trouble {
    std::chrono::steady_clock::time_point since;
    std::optional<std::string> docker_error;
    bool unreachable = false;
  };
  // The machines supervision lost when it last tore a cluster down, and why,
  // as said and shown on their rows.
  struct Notice {
    std::vector<protocol::NodeId> nodes;
    std::string text;
  };

  DriverParts parts_;
  Poisonable<std::optional<ResolvedPlan>> pending_;
  Poisonable<std::optional<RunningCluster>> running_;
  // These are touched only by the ceremonies, each in its turn.
  // The running cluster's ranks in trouble, by container.
  std::map<std::string, Trouble> troubled_;
  // Why each row of a teardown did not stop the last time it was tried.
  StopFailures stop_failures_;
  // Why the last write of the record failed; nothing once one succeeds.
  std::optional<Error> unwritten_;
  // What a write of the record was for: its removal, a prepare, a commit
  // before its first start, or a cluster that may run.
  enum class Write { Removal, Prepare, Launch, Cluster };
  static Write write_of(const std::optional<RunningCluster>& what);
  // Which kind of write failed last and was said, so that each is said once,
  // not on every write that fails the same way.
  std::optional<Write> said_;
  // A prepare an earlier run of the agent recorded and never committed.
  std::optional<RunningCluster> left_prepare_;
  // See DriverParts::unreadable_record; dropped once nothing stands there.
  std::optional<std::string> unreadable_;
  // Shown until another launch starts.
  std::optional<Notice> notice_;
  Turns turns_;
};

}  // namespace nimbrel::agent::clusterdriver
