#include "nimbrelctl-agent/clusterdriver/driver.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::agent::clusterdriver {

namespace asio = boost::asio;
using protocol::msg::RankStarted;
using session::ClusterResult;
using RankStartedList = std::vector<RankStarted>;

namespace {

asio::awaitable<void> timer_wait(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class T>
Result<T> flat(Result<Result<T>> r) {
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

template <class Range, class Text>
std::string joined(const Range& items, Text text, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += text(item);
  }
  return out;
}

std::string and_joined(const std::vector<std::string>& names) {
  return joined(names, [](const std::string& s) { return s; }, " and ");
}

std::unexpected<std::string> poisoned(std::string_view which) {
  return std::unexpected(fmt::format("{} lock poisoned", which));
}

}  // namespace

std::uint64_t settle_seconds(Duration settle) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(settle).count();
  return whole < 1 ? 1 : static_cast<std::uint64_t>(whole);
}

// ---------------------------------------------------------------- turns

ClusterDriver::Turns::Turn::~Turn() {
  if (owner_) owner_->slot_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<ClusterDriver::Turns::Turn> ClusterDriver::Turns::wait() {
  const boost::system::error_code token;
  co_await slot_.async_send(token, asio::use_awaitable);
  co_return Turn(this);
}

// ---------------------------------------------------------------- plumbing

ClusterDriver::ClusterDriver(DriverParts parts) : parts_(std::move(parts)), running_(std::move(parts_.resumed)) {
  if (!parts_.settle_wait) parts_.settle_wait = timer_wait;
  if (!parts_.now) parts_.now = [] { return std::chrono::steady_clock::now(); };
}

template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> ClusterDriver::blocking_call(F job, const char* doing) {
  std::string failure;
  try {
    co_return co_await parts_.blocking->run(std::move(job));
  } catch (const std::exception& e) {
    failure = fmt::format("this node failed while {}: {}", doing, e.what());
  } catch (...) {
    failure = fmt::format("this node failed while {}", doing);
  }
  co_return fail(std::move(failure));
}

asio::awaitable<std::expected<ResolvedPlan, std::string>> ClusterDriver::resolve(Selection selection,
                                                                                std::string epoch) {
  auto job = [fleet = parts_.fleet, ranks = parts_.rank_service, selection = std::move(selection),
              epoch = std::move(epoch), port = parts_.peer_port] {
    return clusterdriver::resolve(*fleet, *ranks, selection, epoch, port);
  };
  auto resolved = co_await blocking_call(std::move(job), "resolving the selection");
  if (!resolved) co_return std::unexpected(resolved.error().joined());
  co_return std::move(*resolved);
}

asio::awaitable<std::optional<std::string>> ClusterDriver::warning(Selection selection) {
  auto job = [fleet = parts_.fleet, ranks = parts_.rank_service, selection = std::move(selection)] {
    return link_warning(*fleet, *ranks, selection);
  };
  auto warned = co_await blocking_call(std::move(job), "judging the cluster link");
  if (!warned) co_return std::nullopt;
  co_return std::move(*warned);
}

asio::awaitable<Result<std::string>> ClusterDriver::start_rank(const ResolvedRank& rank, const std::string& epoch) {
  if (rank.target.is_local()) {
    auto job = [ranks = parts_.rank_service, epoch] { return ranks->start(epoch); };
    co_return flat(co_await blocking_call(std::move(job), "starting its rank"));
  }
  co_return co_await parts_.transport->commit(rank.assignment.node, *rank.target.peer, epoch);
}

asio::awaitable<Liveness> ClusterDriver::rank_liveness(const ResolvedRank& rank, const std::string& container) {
  Result<bool> alive = false;
  if (rank.target.is_local()) {
    auto job = [ranks = parts_.rank_service, container] { return ranks->is_alive(container); };
    alive = flat(co_await blocking_call(std::move(job), "checking its rank"));
  } else {
    alive = co_await parts_.transport->liveness(rank.assignment.node, *rank.target.peer, container);
  }
  if (!alive) co_return Liveness::Unanswered;
  co_return *alive ? Liveness::Running : Liveness::Stopped;
}

bool ClusterDriver::heard_lately(const ResolvedRank& rank, std::chrono::steady_clock::time_point now) const {
  if (rank.target.is_local()) return true;
  if (!parts_.contacts) return false;
  const auto last = parts_.contacts->last(rank.assignment.node);
  return last && now - *last < parts_.unanswered;
}

asio::awaitable<Status> ClusterDriver::stop_rank(const ResolvedRank& rank, const std::string& container) {
  if (rank.target.is_local()) {
    auto job = [ranks = parts_.rank_service, container] { return ranks->stop(container); };
    co_return flat(co_await blocking_call(std::move(job), "stopping its rank"));
  }
  co_return co_await parts_.transport->stop(rank.assignment.node, *rank.target.peer, container);
}

asio::awaitable<void> ClusterDriver::abort_ranks(std::string epoch, std::vector<ResolvedRank> ranks) {
  for (const auto& rank : ranks) {
    if (rank.target.is_local()) {
      // Only the reservation's lock: cheap enough for this thread. Nothing
      // is reported, so nothing it throws may end the ceremony either.
      try {
        (void)parts_.rank_service->release(epoch);
      } catch (...) {
      }
    } else {
      co_await parts_.transport->abort(rank.assignment.node, *rank.target.peer, epoch);
    }
  }
}

asio::awaitable<void> ClusterDriver::stop_ranks(Started rows, std::vector<ResolvedRank> ranks) {
  for (const auto& row : rows) {
    if (const ResolvedRank* rank = rank_of(ranks, row.node)) (void)co_await stop_rank(*rank, row.container);
  }
}

// ---------------------------------------------------------------- the operations

asio::awaitable<ClusterResult<session::PreviewOutcome>> ClusterDriver::preview(protocol::RecipeId recipe,
                                                                               std::vector<protocol::NodeId> nodes,
                                                                               protocol::NodeId head,
                                                                               protocol::SettingsMap settings) {
  Selection selection{recipe.str(), std::move(nodes), head, std::move(settings)};
  std::string label(kPreviewEpoch);
  auto plan = co_await resolve(selection, std::move(label));
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  session::PreviewOutcome out;
  for (const auto& rank : plan->ranks) {
    Result<cluster::RankPreview> shown = cluster::RankPreview{};
    if (rank.target.is_local()) {
      auto job = [ranks = parts_.rank_service, assignment = rank.assignment] { return ranks->preview(assignment); };
      shown = flat(co_await blocking_call(std::move(job), "previewing its rank"));
    } else {
      shown = co_await parts_.transport->preview(rank.assignment.node, *rank.target.peer, rank.assignment);
    }
    if (!shown) co_return std::unexpected(fmt::format("{}: {}", rank.name.str(), shown.error().joined()));
    out.ranks.push_back(protocol::msg::RankPreview{rank.assignment.node, rank.name, rank.assignment.rank,
                                                   rank.assignment.master_addr, std::move(shown->command),
                                                   std::move(shown->unmapped)});
  }
  out.link_warning = co_await warning(std::move(selection));
  co_return out;
}

asio::awaitable<ClusterResult<session::PrepareOutcome>> ClusterDriver::prepare(protocol::RecipeId recipe,
                                                                               std::vector<protocol::NodeId> nodes,
                                                                               protocol::NodeId head,
                                                                               protocol::SettingsMap settings) {
  Selection selection{recipe.str(), std::move(nodes), head, std::move(settings)};
  auto turn = co_await turns_.wait();
  co_return co_await prepare_ceremony(std::move(selection));
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::commit(std::string epoch) {
  auto turn = co_await turns_.wait();
  co_return co_await commit_ceremony(std::move(epoch));
}

asio::awaitable<void> ClusterDriver::abort(std::string epoch) {
  auto turn = co_await turns_.wait();
  co_await abort_ceremony(std::move(epoch));
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::stop_cluster() {
  auto turn = co_await turns_.wait();
  co_return co_await stop_ceremony();
}

asio::awaitable<ClusterResult<std::optional<session::TeardownReport>>> ClusterDriver::supervise() {
  auto turn = co_await turns_.wait();
  co_return co_await supervise_cluster();
}

// ---------------------------------------------------------------- the ceremonies

asio::awaitable<ClusterResult<session::PrepareOutcome>> ClusterDriver::prepare_ceremony(Selection selection) {
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (const auto& cluster = **running) {
      co_return std::unexpected(fmt::format(
          "a cluster is already running on {}; stop it before starting another",
          joined(cluster->started, [](const RankStarted& r) { return r.name.str(); }, ", ")));
    }
  }
  auto epoch = cluster::new_epoch();
  if (!epoch) co_return std::unexpected(epoch.error().joined());
  auto plan = co_await resolve(std::move(selection), *epoch);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  session::PrepareOutcome out{*epoch, {}, false};
  std::vector<ResolvedRank> prepared;
  for (const auto& rank : plan->ranks) {
    cluster::PrepareReply reply;
    if (rank.target.is_local()) {
      auto job = [ranks = parts_.rank_service, epoch = *epoch, assignment = rank.assignment] {
        return ranks->prepare(epoch, assignment);
      };
      auto answered = flat(co_await blocking_call(std::move(job), "preparing its rank"));
      reply = answered ? std::move(*answered) : cluster::PrepareReply{{cluster::PrepareReply::Refused{answered.error().joined()}}};
    } else {
      reply = co_await parts_.transport->prepare(rank.assignment.node, *rank.target.peer, *epoch, rank.assignment);
    }
    const auto* refused = std::get_if<cluster::PrepareReply::Refused>(&reply.value);
    out.ranks.push_back(protocol::msg::RankPrepare{rank.assignment.node, rank.name, rank.assignment.rank, !refused,
                                                   refused ? refused->reason : std::string()});
    if (!refused) prepared.push_back(rank);
  }

  out.may_commit = prepared.size() == plan->ranks.size();
  if (out.may_commit) {
    bool kept = false;
    {
      auto pending = pending_.lock();
      if (pending) {
        // A prepare pending before is dropped untold; its reservations lapse.
        **pending = std::move(*plan);
        kept = true;
      }
    }
    if (!kept) {
      co_await abort_ranks(*epoch, std::move(prepared));
      co_return poisoned("pending");
    }
  } else {
    co_await abort_ranks(*epoch, std::move(prepared));
  }
  co_return out;
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::commit_ceremony(std::string epoch) {
  std::optional<ResolvedPlan> taken;
  {
    auto pending = pending_.lock();
    if (!pending) co_return poisoned("pending");
    auto& slot = **pending;
    if (!slot) co_return std::unexpected(fmt::format("no prepare is outstanding for {}", epoch));
    if (slot->epoch != epoch) {
      co_return std::unexpected(fmt::format("this agent is holding a prepare for {}, not {}", slot->epoch, epoch));
    }
    taken = std::move(slot);
    slot.reset();
  }
  const ResolvedPlan plan = std::move(*taken);
  const auto& ranks = plan.ranks;

  Started rows;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    const ResolvedRank& rank = ranks[i];
    auto container = co_await start_rank(rank, epoch);
    if (!container) {
      std::string why = container.error().joined();
      const auto split = ranks.begin() + static_cast<std::ptrdiff_t>(i);
      std::vector<ResolvedRank> before(ranks.begin(), split);
      std::vector<ResolvedRank> rest(split, ranks.end());
      co_await stop_ranks(rows, std::move(before));
      co_await abort_ranks(epoch, std::move(rest));
      co_return std::unexpected(fmt::format("{} could not start: {}", rank.name.str(), why));
    }
    std::optional<std::string> endpoint;
    if (rank.assignment.rank == 0) endpoint = fmt::format("http://{}:{}", rank.assignment.master_addr, plan.serving_port);
    rows.push_back(RankStarted{rank.assignment.node, rank.name, rank.assignment.rank, std::move(*container),
                               std::move(endpoint)});
  }

  if (parts_.settle > Duration::zero()) co_await parts_.settle_wait(parts_.settle);

  std::vector<std::string> dead;
  for (const auto& rank : ranks) {
    auto row = std::ranges::find_if(rows, [&](const RankStarted& r) { return r.node == rank.assignment.node; });
    if (row == rows.end()) continue;
    if (co_await rank_liveness(rank, row->container) != Liveness::Running) dead.push_back(rank.name.str());
  }
  if (!dead.empty()) {
    co_await stop_ranks(rows, ranks);
    co_return std::unexpected(fmt::format(
        "{} stopped within {}s of starting. The whole cluster has been shut down; check that machine's container "
        "logs.",
        and_joined(dead), settle_seconds(parts_.settle)));
  }

  // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
  std::optional<RunningCluster> running = RunningCluster{ranks, rows, epoch};
  const bool recorded = co_await keep(std::move(running));
  unanswered_since_.clear();
  if (!recorded) {
    // A cluster nobody can stop or supervise would hold its machines until
    // someone removes its containers by hand.
    co_await stop_ranks(rows, ranks);
    co_return poisoned("running");
  }
  co_return rows;
}

asio::awaitable<void> ClusterDriver::abort_ceremony(std::string epoch) {
  std::optional<ResolvedPlan> taken;
  {
    auto pending = pending_.lock();
    if (!pending) co_return;
    auto& slot = **pending;
    if (slot && slot->epoch == epoch) {
      taken = std::move(slot);
      slot.reset();
    }
  }
  if (taken) co_await abort_ranks(std::move(epoch), std::move(taken->ranks));
}

asio::awaitable<std::vector<ClusterDriver::Unstopped>> ClusterDriver::stop_rows(const RunningCluster& cluster) {
  std::vector<Unstopped> unstopped;
  for (const auto& row : cluster.started) {
    const ResolvedRank* rank = rank_of(cluster.ranks, row.node);
    if (!rank) continue;
    auto stopped = co_await stop_rank(*rank, row.container);
    if (!stopped) unstopped.push_back(Unstopped{row, stopped.error().joined()});
  }
  co_return unstopped;
}

std::optional<RunningCluster> ClusterDriver::left_of(const RunningCluster& cluster,
                                                     const std::vector<Unstopped>& unstopped, bool tearing_down) {
  if (unstopped.empty()) return std::nullopt;
  // Kept, so that a new launch stays refused and the next stop tries
  // exactly the machines that did not stop.
  RunningCluster left{cluster.ranks, {}, cluster.epoch, tearing_down};
  for (const auto& u : unstopped) left.started.push_back(u.row);
  return left;
}

asio::awaitable<bool> ClusterDriver::keep(std::optional<RunningCluster> cluster) {
  {
    auto running = running_.lock();
    if (!running) co_return false;
    **running = cluster;
  }
  if (!parts_.record) co_return true;
  const bool gone = !cluster;
  auto job = [record = parts_.record, cluster = std::move(cluster)] {
    return cluster ? record->save(*cluster) : record->remove();
  };
  auto wrote = flat(co_await blocking_call(std::move(job), "recording the running cluster"));
  if (!wrote && parts_.log) {
    const std::string line =
        gone ? fmt::format("cluster: could not remove the record of the stopped cluster: {}; remove it, or this agent "
                           "looks for that cluster again when it restarts\n",
                           wrote.error().joined())
             : fmt::format("cluster: could not record the running cluster: {}; if this agent restarts before the "
                           "cluster stops, it will neither supervise nor stop it\n",
                           wrote.error().joined());
    core::io::write_out(parts_.log, line);
  }
  co_return true;
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::stop_ceremony() {
  RunningCluster record;
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (!**running) co_return std::unexpected("this agent did not start a cluster");
    record = ***running;
  }

  const auto unstopped = co_await stop_rows(record);
  if (!co_await keep(left_of(record, unstopped, record.tearing_down))) co_return poisoned("running");
  if (!unstopped.empty()) {
    co_return std::unexpected(fmt::format(
        "could not stop {}",
        joined(unstopped, [&](const Unstopped& u) { return fmt::format("{}: {}", u.row.name.str(), u.why); }, "; ")));
  }
  co_return std::move(record.started);
}

asio::awaitable<ClusterResult<std::optional<session::TeardownReport>>> ClusterDriver::finish_teardown(
    RunningCluster cluster) {
  using Report = std::optional<session::TeardownReport>;
  const auto unstopped = co_await stop_rows(cluster);
  if (!co_await keep(left_of(cluster, unstopped, true))) co_return poisoned("running");
  // Still running: said when the teardown began, and tried again next pass.
  if (!unstopped.empty()) co_return Report{};
  std::vector<std::string> stopped;
  for (const auto& row : cluster.started) stopped.push_back(fmt::format("{} on {}", row.container, row.name.str()));
  co_return Report{session::TeardownReport{
      {}, fmt::format("stopped {}, which the teardown could not stop before; the cluster is torn down completely.",
                      and_joined(stopped))}};
}

asio::awaitable<ClusterResult<std::optional<session::TeardownReport>>> ClusterDriver::supervise_cluster() {
  using Report = std::optional<session::TeardownReport>;
  RunningCluster record;
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (!**running) co_return Report{};
    record = ***running;
  }
  if (record.tearing_down) co_return co_await finish_teardown(std::move(record));

  session::TeardownReport report;
  std::vector<std::string> stopped;
  std::vector<std::string> silent;
  const auto now = parts_.now();
  std::map<std::string, std::chrono::steady_clock::time_point> unanswered;
  for (const auto& row : record.started) {
    const ResolvedRank* rank = rank_of(record.ranks, row.node);
    if (!rank) continue;
    const Liveness liveness = co_await rank_liveness(*rank, row.container);
    if (liveness == Liveness::Stopped) {
      report.nodes.push_back(rank->assignment.node);
      stopped.push_back(rank->name.str());
    } else if (liveness == Liveness::Unanswered) {
      auto before = unanswered_since_.find(row.container);
      const auto since = before == unanswered_since_.end() ? now : before->second;
      unanswered.emplace(row.container, since);
      if (now - since >= parts_.unanswered && !heard_lately(*rank, now)) {
        report.nodes.push_back(rank->assignment.node);
        silent.push_back(rank->name.str());
      }
    }
  }
  // A rank that answered starts afresh at its next failure.
  unanswered_since_ = std::move(unanswered);
  if (report.nodes.empty()) co_return Report{};

  // The survivors would wait at the rendezvous forever holding their
  // accelerators. A rank that does not stop stays recorded, so that no
  // launch starts beside it, and every later pass tries it again.
  const auto unstopped = co_await stop_rows(record);
  if (!co_await keep(left_of(record, unstopped, true))) co_return poisoned("running");
  unanswered_since_.clear();

  std::vector<std::string> why;
  if (!stopped.empty()) why.push_back(fmt::format("{} stopped", and_joined(stopped)));
  if (!silent.empty())
    why.push_back(fmt::format("{} did not answer for {}s", and_joined(silent), settle_seconds(parts_.unanswered)));
  if (unstopped.empty()) {
    report.report = fmt::format(
        "{}, so the cluster was torn down. A half cluster waits at a rendezvous that will never complete while its "
        "survivors hold their GPUs.",
        and_joined(why));
    co_return Report{std::move(report)};
  }
  std::vector<std::string> running;
  for (const auto& u : unstopped) {
    running.push_back(fmt::format("{} on {} ({})", u.row.container, u.row.name.str(), u.why));
    // The machine that still runs a rank is told of it too.
    if (std::ranges::find(report.nodes, u.row.node) == report.nodes.end()) report.nodes.push_back(u.row.node);
  }
  report.report = fmt::format(
      "{}, so the cluster is being torn down, but {} could not be stopped yet. A half cluster waits at a rendezvous "
      "that will never complete while its survivors hold their GPUs: this agent tries again on every supervision "
      "pass, and starts no other cluster until {} stopped.",
      and_joined(why), and_joined(running), unstopped.size() == 1 ? "it has" : "they have");
  co_return Report{std::move(report)};
}

}  // namespace nimbrel::agent::clusterdriver
