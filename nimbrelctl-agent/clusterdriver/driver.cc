#include "nimbrelctl-agent/clusterdriver/driver.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/io/write_out.h"
#include "nimbrelctl-agent/spawn.h"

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

std::vector<std::string> names_of(const std::vector<ResolvedRank>& ranks) {
  std::vector<std::string> names;
  for (const auto& rank : ranks) names.push_back(rank.name.str());
  return names;
}

// "nimbrel-duo-rank0 on alpha and nimbrel-duo-rank1 on beta".
std::string rows_text(const RankStartedList& rows) {
  return joined(rows, [](const RankStarted& row) { return fmt::format("{} on {}", row.container, row.name.str()); },
                " and ");
}

// The row of a rank whose start may have been under way: its container is
// named as its machine names it, from the plan.
RankStarted planned_row(const ResolvedRank& rank) {
  return RankStarted{rank.assignment.node, rank.name, rank.assignment.rank,
                     core::docker::rank_container_name(rank.assignment.recipe, rank.assignment.rank), std::nullopt};
}

std::unexpected<std::string> poisoned(std::string_view which) {
  return std::unexpected(fmt::format("{} lock poisoned", which));
}

// The record of a prepare under way or waiting for its commit.
RunningCluster prepare_record(const ResolvedPlan& plan) {
  RunningCluster recorded{plan.ranks, {}, plan.epoch};
  recorded.preparing = true;
  return recorded;
}

// A cluster runs that this agent could not record as it runs: the commit's
// warning, the log line and the alert on this node's row.
std::string unrecorded(std::string_view why) {
  return fmt::format("this agent could not record the cluster it runs ({}); were it to restart before it has, it "
                     "would find the cluster as last recorded. It tries again on every supervision pass: make room "
                     "in its state directory, or make it writable again.",
                     why);
}

// Where rank 0's engine serves, as the website opens it: "http://10.0.0.1:8888",
// "http://[fd00::2]:8888".
std::string serving_url(const std::string& host, std::uint16_t port) {
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(host, bad);
  if (bad) return fmt::format("http://{}:{}", host, port);
  return "http://" + fleet::socket_text(SocketAddress(ip, port));
}

// Whether a question that got no answer found nothing at any address its
// machine is known at: no listener, no route, no such address.
bool nothing_answered(const Error& error) {
  return peer::reach::never_reached(error) || peer::reach::was_never_reached(error);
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

ClusterDriver::ClusterDriver(DriverParts parts)
    : parts_(std::move(parts)),
      running_(parts_.resumed && !parts_.resumed->preparing ? parts_.resumed : std::nullopt),
      unreadable_(std::move(parts_.unreadable_record)) {
  if (parts_.resumed && parts_.resumed->preparing) left_prepare_ = std::exchange(parts_.resumed, std::nullopt);
  if (!parts_.settle_wait) parts_.settle_wait = timer_wait;
  if (!parts_.now) parts_.now = [] { return std::chrono::steady_clock::now(); };
  if (!parts_.unix_now) {
    parts_.unix_now = [] {
      const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    };
  }
  // A teardown an earlier run left shows on its machines' rows from the
  // start, not from the first pass.
  if (parts_.resumed) show_alerts(parts_.resumed);
  parts_.resumed.reset();
}

void ClusterDriver::say(const std::string& line) const {
  if (parts_.log) core::io::write_out(parts_.log, line);
}

void ClusterDriver::show_alerts(const std::optional<RunningCluster>& cluster) const {
  if (!parts_.alerts) return;
  auto alerts = cluster ? teardown_alerts(*cluster) : std::map<protocol::NodeId, protocol::NodeAlert>{};
  // A machine that still holds a rank shows what to do about it; the others
  // the supervision lost show why the cluster went.
  if (notice_) {
    for (const auto& node : notice_->nodes) {
      alerts.try_emplace(node, protocol::NodeAlert{.kind = protocol::AlertKind::PeerLost,
                                                   .severity = protocol::Severity::Critical,
                                                   .detail = notice_->text});
    }
  }
  parts_.alerts->show(protocol::AlertKind::PeerLost, std::move(alerts));
}

asio::awaitable<ClusterDriver::Dials> ClusterDriver::dials_of(const std::vector<ResolvedRank>& ranks) {
  std::vector<std::pair<protocol::NodeId, SocketAddress>> recorded;
  for (const auto& rank : ranks)
    if (!rank.target.is_local()) recorded.emplace_back(rank.assignment.node, *rank.target.peer);
  auto job = [fleet = parts_.fleet, recorded, port = parts_.peer_port] {
    Dials dials;
    for (const auto& [node, at] : recorded) {
      auto& tried = dials[node];
      tried = fleet->dial_addresses(node, port);
      // Last: what the plan found may be all a restarted agent knows.
      if (std::ranges::find(tried, at) == tried.end()) tried.push_back(at);
    }
    return dials;
  };
  auto found = co_await blocking_call(std::move(job), "reading where the machines are");
  if (found) co_return std::move(*found);
  Dials planned;
  for (const auto& [node, at] : recorded) planned[node] = {at};
  co_return planned;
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

asio::awaitable<Liveness> ClusterDriver::rank_liveness(const ResolvedRank& rank, const std::string& container,
                                                       const Dials& dials) {
  using State = Liveness::State;
  if (rank.target.is_local()) {
    // This node always answers; what fails here is its docker.
    auto job = [ranks = parts_.rank_service, container] { return ranks->is_alive(container); };
    auto alive = flat(co_await blocking_call(std::move(job), "checking its rank"));
    if (!alive) co_return Liveness{State::Failing, alive.error().joined()};
    co_return Liveness{*alive ? State::Running : State::Stopped, {}};
  }
  std::vector<SocketAddress> addresses = dialled(rank, dials);
  auto answer = co_await parts_.transport->liveness(rank.assignment.node, std::move(addresses), container);
  if (!answer) co_return Liveness{State::Unanswered, answer.error().joined(), nothing_answered(answer.error())};
  if (!answer->running) co_return Liveness{State::Failing, std::move(answer->failure)};
  co_return Liveness{*answer->running ? State::Running : State::Stopped, {}};
}

bool ClusterDriver::heard_lately(const ResolvedRank& rank, std::chrono::steady_clock::time_point now) const {
  if (rank.target.is_local()) return true;
  if (!parts_.contacts) return false;
  const auto last = parts_.contacts->last(rank.assignment.node);
  return last && now - *last < parts_.unanswered;
}

asio::awaitable<Status> ClusterDriver::stop_rank(const ResolvedRank& rank, const std::string& container,
                                                const Dials& dials) {
  if (rank.target.is_local()) {
    auto job = [ranks = parts_.rank_service, container] { return ranks->stop(container); };
    co_return flat(co_await blocking_call(std::move(job), "stopping its rank"));
  }
  std::vector<SocketAddress> addresses = dialled(rank, dials);
  co_return co_await parts_.transport->stop(rank.assignment.node, std::move(addresses), container);
}

std::vector<SocketAddress> ClusterDriver::dialled(const ResolvedRank& rank, const Dials& dials) {
  if (auto it = dials.find(rank.assignment.node); it != dials.end()) return it->second;
  return {*rank.target.peer};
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

asio::awaitable<ClusterResult<session::CommitOutcome>> ClusterDriver::commit(std::string epoch) {
  auto turn = co_await turns_.wait();
  auto started = co_await commit_ceremony(std::move(epoch));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The commit's last write was of the cluster as it runs.
  std::optional<std::string> warning;
  if (unwritten_) warning = unrecorded(unwritten_->joined());
  co_return session::CommitOutcome{std::move(*started), std::move(warning)};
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

asio::awaitable<void> ClusterDriver::release_at_shutdown(Duration bound) {
  using namespace asio::experimental::awaitable_operators;
  {
    // A commit under way has taken its prepare already: nothing to wait for.
    auto pending = pending_.lock();
    if (!pending || !**pending) co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The release goes on by itself: a machine that does not answer holds it
  // up for as long as its dial allows, which the shutdown does not wait out.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1);
  auto release = [this, done]() -> asio::awaitable<void> {
    auto turn = co_await turns_.wait();
    std::optional<ResolvedPlan> taken;
    if (auto pending = pending_.lock()) taken = std::exchange(**pending, std::nullopt);
    if (taken) {
      co_await abort_ranks(taken->epoch, taken->ranks);
      (void)co_await rewrite();
    }
    done->try_send(boost::system::error_code{});
  };
  agent::spawn(executor, release, "releasing the pending prepare", parts_.log);
  asio::steady_timer timer(executor, bound);
  (void)co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// ---------------------------------------------------------------- the ceremonies

asio::awaitable<ClusterResult<session::PrepareOutcome>> ClusterDriver::prepare_ceremony(Selection selection) {
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (const auto& cluster = **running) {
      if (cluster->tearing_down) co_return std::unexpected(teardown_in_progress(*cluster, stop_failures_));
      if (cluster->committing) {
        // Left by an agent stopped in the middle of its commit; the first
        // supervision pass, which comes at once, stops it.
        co_return std::unexpected(fmt::format(
            "the commit of a cluster on {} did not finish before this agent last stopped, and its ranks are being "
            "stopped; try again in a moment",
            and_joined(names_of(cluster->ranks))));
      }
      co_return std::unexpected(fmt::format(
          "a cluster is already running on {}; stop it before starting another",
          joined(cluster->started, [](const RankStarted& r) { return r.name.str(); }, ", ")));
    }
  }
  if (unreadable_ && parts_.record) {
    // Until the user has dealt with it: the containers it names may run.
    auto job = [record = parts_.record] { return record->present(); };
    auto there = flat(co_await blocking_call(std::move(job), "looking for the unreadable record"));
    if (!there || *there) co_return std::unexpected(*unreadable_);
    unreadable_.reset();
  }
  // Its machines may well be the ones asked now.
  if (left_prepare_) co_await release_left_prepare();
  auto epoch = cluster::new_epoch();
  if (!epoch) co_return std::unexpected(epoch.error().joined());
  auto plan = co_await resolve(std::move(selection), *epoch);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // Recorded before the first rank is asked, as a commit is before its
  // first start: an agent stopped before the commit leaves reservations
  // that would otherwise hold the machines for minutes. Only a convenience:
  // the reservations lapse on their own, so a prepare goes on unrecorded.
  (void)co_await record(prepare_record(*plan));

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
    // Back to the prepare pending before, if any.
    (void)co_await rewrite();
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
  // What an earlier teardown showed on the rows is over once another launch
  // starts.
  notice_.reset();

  // Recorded before the first start and after each: an agent stopped in the
  // middle of the commit (a crash, a service stop, an upgrade, all of which
  // may come while an image is pulled for minutes) would otherwise leave
  // ranks running that nothing knows of.
  RunningCluster cluster{ranks, {}, epoch, false, true};
  // The whole safeguard: a cluster that is not recorded can be neither
  // supervised nor stopped by the agent after a restart.
  if (Status wrote = co_await record(cluster); !wrote) {
    co_await abort_ranks(epoch, ranks);
    (void)co_await rewrite();
    co_return std::unexpected(fmt::format(
        "the launch was not started: this agent could not record it ({}), and a launch it has not recorded could be "
        "neither supervised nor stopped after a restart. Every machine's reservation was released; make room in its "
        "state directory, or make it writable again, then prepare the launch again.",
        wrote.error().joined()));
  }
  if (!hold(cluster)) {
    co_await abort_ranks(epoch, ranks);
    co_return poisoned("running");
  }
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    const ResolvedRank& rank = ranks[i];
    auto container = co_await start_rank(rank, epoch);
    if (!container) co_return co_await failed_start(std::move(cluster), i, container.error().joined());
    std::optional<std::string> endpoint;
    if (rank.assignment.rank == 0) endpoint = serving_url(rank.assignment.master_addr, plan.serving_port);
    cluster.started.push_back(RankStarted{rank.assignment.node, rank.name, rank.assignment.rank, std::move(*container),
                                          std::move(endpoint)});
    if (!co_await keep(cluster)) {
      // A cluster nobody can stop or supervise would hold its machines until
      // someone removes its containers by hand.
      (void)co_await stop_rows(cluster);
      std::vector<ResolvedRank> rest(ranks.begin() + static_cast<std::ptrdiff_t>(i) + 1, ranks.end());
      co_await abort_ranks(epoch, std::move(rest));
      co_return poisoned("running");
    }
  }

  if (parts_.settle > Duration::zero()) co_await parts_.settle_wait(parts_.settle);

  const auto settle = settle_seconds(parts_.settle);
  std::vector<std::string> stopped;
  std::vector<std::string> trouble;
  const Dials dials = co_await dials_of(ranks);
  for (const auto& rank : ranks) {
    auto row = std::ranges::find_if(cluster.started, [&](const RankStarted& r) { return r.node == rank.assignment.node; });
    if (row == cluster.started.end()) continue;
    const Liveness liveness = co_await rank_liveness(rank, row->container, dials);
    switch (liveness.state) {
      case Liveness::State::Running:
        break;
      case Liveness::State::Stopped:
        stopped.push_back(rank.name.str());
        break;
      case Liveness::State::Failing:
        trouble.push_back(fmt::format("docker on {} could not say whether {} runs ({})", rank.name.str(),
                                      row->container, liveness.why));
        break;
      case Liveness::State::Unanswered:
        trouble.push_back(fmt::format("{} did not answer whether {} runs ({})", rank.name.str(), row->container,
                                      liveness.why));
        break;
    }
  }
  if (!stopped.empty())
    trouble.insert(trouble.begin(), fmt::format("{} stopped within {}s of starting", and_joined(stopped), settle));
  if (!trouble.empty()) co_return co_await failed_settle(std::move(cluster), std::move(trouble));

  cluster.committing = false;
  if (!co_await keep(cluster)) {
    (void)co_await stop_rows(cluster);
    co_return poisoned("running");
  }
  troubled_.clear();
  co_return std::move(cluster.started);
}

namespace {

// "nimbrel-duo-rank1 on beta (why) and …".
template <class List>
std::string unstopped_text(const List& unstopped) {
  std::vector<std::string> named;
  for (const auto& u : unstopped) named.push_back(fmt::format("{} on {} ({})", u.row.container, u.row.name.str(), u.why));
  return and_joined(named);
}

std::string until_stopped(std::size_t count) {
  return fmt::format("this agent tries again on every supervision pass, and starts no other cluster until {} stopped",
                     count == 1 ? "it has" : "they have");
}

}  // namespace

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::failed_start(RunningCluster cluster, std::size_t failed,
                                                                            std::string why) {
  const std::vector<ResolvedRank> rest(cluster.ranks.begin() + static_cast<std::ptrdiff_t>(failed), cluster.ranks.end());
  const ResolvedRank& rank = rest.front();
  // A start that failed may still have begun it: the far side may not have
  // answered in time, or docker may have made the container before it
  // failed. Stopping one that is not there costs nothing.
  cluster.started.push_back(planned_row(rank));
  const auto unstopped = co_await tear_down(cluster);
  co_await abort_ranks(cluster.epoch, rest);
  if (!unstopped) co_return poisoned("running");
  std::string failure = fmt::format("{} could not start: {}", rank.name.str(), why);
  if (!unstopped->empty())
    failure += fmt::format(". Of what this launch started, {} could not be stopped yet: {}.", unstopped_text(*unstopped),
                           until_stopped(unstopped->size()));
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::failed_settle(RunningCluster cluster,
                                                                             std::vector<std::string> trouble) {
  const auto unstopped = co_await tear_down(std::move(cluster));
  if (!unstopped) co_return poisoned("running");
  const std::string what = joined(trouble, [](const std::string& s) { return s; }, "; ");
  if (unstopped->empty()) {
    co_return std::unexpected(fmt::format(
        "{}. The whole cluster has been shut down; check that machine's container logs.", what));
  }
  co_return std::unexpected(fmt::format("{}. The cluster is being shut down, but {} could not be stopped yet: {}.", what,
                                        unstopped_text(*unstopped), until_stopped(unstopped->size())));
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
  if (!taken) co_return;
  co_await abort_ranks(std::move(epoch), std::move(taken->ranks));
  (void)co_await rewrite();
}

asio::awaitable<std::vector<ClusterDriver::Unstopped>> ClusterDriver::stop_rows(const RunningCluster& cluster) {
  std::vector<Unstopped> unstopped;
  const Dials dials = co_await dials_of(cluster.ranks);
  for (const auto& row : cluster.started) {
    const ResolvedRank* rank = rank_of(cluster.ranks, row.node);
    if (!rank) continue;
    auto stopped = co_await stop_rank(*rank, row.container, dials);
    if (!stopped) unstopped.push_back(Unstopped{row, stopped.error().joined()});
  }
  co_return unstopped;
}

std::optional<RunningCluster> ClusterDriver::left_of(const RunningCluster& cluster,
                                                     const std::vector<Unstopped>& unstopped) const {
  if (unstopped.empty()) return std::nullopt;
  // Kept, so that a new launch stays refused and the next pass tries exactly
  // the machines that did not stop.
  RunningCluster left{cluster.ranks, {}, cluster.epoch, true, false, cluster.stopping_since};
  if (!cluster.tearing_down || left.stopping_since == 0) left.stopping_since = parts_.unix_now();
  for (const auto& u : unstopped) left.started.push_back(u.row);
  return left;
}

asio::awaitable<std::optional<std::vector<ClusterDriver::Unstopped>>> ClusterDriver::tear_down(RunningCluster cluster) {
  auto unstopped = co_await stop_rows(cluster);
  if (!co_await keep(left_of(cluster, unstopped))) co_return std::nullopt;
  for (const auto& u : unstopped) stop_failures_[u.row.container] = u.why;
  co_return unstopped;
}

bool ClusterDriver::hold(std::optional<RunningCluster> cluster) {
  {
    auto running = running_.lock();
    if (!running) return false;
    **running = cluster;
  }
  if (!cluster || !cluster->tearing_down) stop_failures_.clear();
  show_alerts(cluster);
  return true;
}

asio::awaitable<bool> ClusterDriver::keep(std::optional<RunningCluster> cluster) {
  if (!hold(std::move(cluster))) co_return false;
  (void)co_await rewrite();
  co_return true;
}

ClusterDriver::Write ClusterDriver::write_of(const std::optional<RunningCluster>& what) {
  if (!what) return Write::Removal;
  if (what->preparing) return Write::Prepare;
  if (what->committing && what->started.empty()) return Write::Launch;
  return Write::Cluster;
}

asio::awaitable<Status> ClusterDriver::record(std::optional<RunningCluster> what) {
  if (!parts_.record) co_return Status{};
  const Write write = write_of(what);
  auto job = [record = parts_.record, what = std::move(what)] { return what ? record->save(*what) : record->remove(); };
  auto wrote = flat(co_await blocking_call(std::move(job), "recording the running cluster"));
  if (wrote) {
    unwritten_.reset();
    said_.reset();
  } else {
    unwritten_ = wrote.error();
    // Said once, not on each of the writes a commit or teardown makes, nor
    // on each pass that tries again.
    if (said_ != write && parts_.log) {
      const std::string why = wrote.error().joined();
      std::string line;
      switch (write) {
        case Write::Removal:
          line = fmt::format("could not remove the record of a launch that has ended: {}; remove it, or this agent "
                             "looks for that launch again when it restarts",
                             why);
          break;
        case Write::Prepare:
          line = fmt::format("could not record the prepared launch: {}; were this agent to stop before it is "
                             "committed or aborted, its machines would stay reserved until their reservations lapse",
                             why);
          break;
        case Write::Launch:
          line = fmt::format("could not record the launch before its first start, so nothing of it was started: {}",
                             why);
          break;
        case Write::Cluster:
          line = unrecorded(why);
          break;
      }
      core::io::write_out(parts_.log, fmt::format("cluster: {}\n", line));
    }
    said_ = write;
  }
  if (parts_.alerts) {
    // On this node's row for as long as a cluster runs that its record does
    // not hold as it is. The error's own words only: the rest of its text
    // names a temporary file that differs from one write to the next.
    std::map<protocol::NodeId, protocol::NodeAlert> shown;
    if (!wrote && write == Write::Cluster) {
      shown.emplace(parts_.self, protocol::NodeAlert{.kind = protocol::AlertKind::DiskLow,
                                                     .severity = protocol::Severity::Critical,
                                                     .detail = unrecorded(wrote.error().root_cause().message())});
    }
    parts_.alerts->show(protocol::AlertKind::DiskLow, std::move(shown));
  }
  co_return wrote;
}

Result<std::optional<RunningCluster>> ClusterDriver::to_record() {
  {
    auto running = running_.lock();
    if (!running) return fail("running lock poisoned");
    if (**running) return **running;
  }
  {
    auto pending = pending_.lock();
    if (!pending) return fail("pending lock poisoned");
    if (**pending) return std::optional(prepare_record(***pending));
  }
  return left_prepare_;
}

asio::awaitable<bool> ClusterDriver::rewrite() {
  auto now = to_record();
  if (!now) co_return false;
  co_return static_cast<bool>(co_await record(std::move(*now)));
}

asio::awaitable<void> ClusterDriver::release_left_prepare() {
  const RunningCluster left = *std::exchange(left_prepare_, std::nullopt);
  co_await abort_ranks(left.epoch, left.ranks);
  (void)co_await rewrite();
  if (parts_.log) {
    core::io::write_out(parts_.log, fmt::format("cluster: the launch on {} was prepared but not committed before this "
                                                "agent stopped, so it released its reservations on every machine that "
                                                "answered\n",
                                                and_joined(names_of(left.ranks))));
  }
}

RunningCluster ClusterDriver::every_rank(RunningCluster cluster) {
  std::vector<RankStarted> rows;
  for (const auto& rank : cluster.ranks) {
    auto row = std::ranges::find_if(cluster.started, [&](const RankStarted& r) { return r.node == rank.assignment.node; });
    rows.push_back(row != cluster.started.end() ? *row : planned_row(rank));
  }
  cluster.started = std::move(rows);
  return cluster;
}

asio::awaitable<ClusterResult<RankStartedList>> ClusterDriver::stop_ceremony() {
  RunningCluster record;
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (!**running) co_return std::unexpected("this agent did not start a cluster");
    record = ***running;
  }
  const bool committing = record.committing;
  if (committing) record = every_rank(std::move(record));

  const auto unstopped = co_await tear_down(record);
  if (committing) co_await abort_ranks(record.epoch, record.ranks);
  if (!unstopped) co_return poisoned("running");
  if (!unstopped->empty()) {
    co_return std::unexpected(fmt::format(
        "could not stop {}; {}.",
        joined(*unstopped, [&](const Unstopped& u) { return fmt::format("{}: {}", u.row.name.str(), u.why); }, "; "),
        until_stopped(unstopped->size())));
  }
  co_return std::move(record.started);
}

asio::awaitable<std::vector<ClusterDriver::Whereabouts>> ClusterDriver::whereabouts_of_rows(
    const RunningCluster& cluster) {
  std::vector<std::optional<protocol::NodeId>> asked;
  for (const auto& row : cluster.started) {
    const ResolvedRank* rank = rank_of(cluster.ranks, row.node);
    asked.push_back(rank && !rank->target.is_local() ? std::optional(row.node) : std::nullopt);
  }
  auto job = [fleet = parts_.fleet, asked, port = parts_.peer_port] {
    std::vector<Whereabouts> found;
    for (const auto& node : asked) {
      Whereabouts where;
      if (node) {
        // Unreadable pins say nothing about the machine.
        auto pinned = fleet->pinned(*node);
        where.pinned = !pinned || *pinned;
        auto dial = fleet->dial_addresses(*node, port);
        if (!dial.empty()) where.at = dial.front();
      }
      found.push_back(where);
    }
    return found;
  };
  auto found = co_await blocking_call(std::move(job), "reading where the machines are");
  if (!found) co_return std::vector<Whereabouts>(asked.size());
  co_return std::move(*found);
}

asio::awaitable<ClusterResult<ClusterDriver::Report>> ClusterDriver::finish_teardown(RunningCluster cluster) {
  // The user removed the pin of a machine that still holds a rank: it was
  // reinstalled, renumbered or is gone for good, and nothing can be asked
  // of it any more. The rank is theirs to remove by hand.
  std::vector<std::string> forgotten;
  const auto places = co_await whereabouts_of_rows(cluster);
  RunningCluster kept = cluster;
  kept.started.clear();
  for (std::size_t i = 0; i < cluster.started.size(); ++i) {
    const RankStarted& row = cluster.started[i];
    if (places[i].pinned) {
      kept.started.push_back(row);
      // A machine renumbered since its rank started is tried where the
      // fleet finds it now, not where it was.
      auto rank = std::ranges::find_if(kept.ranks, [&](const ResolvedRank& r) { return r.assignment.node == row.node; });
      if (places[i].at && rank != kept.ranks.end() && !rank->target.is_local())
        rank->target = DialTarget::at(*places[i].at);
    } else {
      forgotten.push_back(fmt::format("{0} is no longer paired with this machine, so this agent no longer tries to stop "
                                      "{1} there: remove it on {0} by hand (`docker rm -f {1}`).",
                                      row.name.str(), row.container));
      // Nor does its row show why the cluster went: the user gave it up.
      if (notice_) std::erase(notice_->nodes, row.node);
    }
  }

  const auto unstopped = co_await tear_down(kept);
  if (!unstopped) co_return poisoned("running");
  if (unstopped->empty() && !kept.started.empty()) {
    forgotten.push_back(fmt::format(
        "stopped {}, which the teardown could not stop before; the cluster is torn down completely.",
        rows_text(kept.started)));
  }
  // Still running: said when the teardown began, shown on its machine's
  // row, and tried again next pass.
  if (forgotten.empty()) co_return Report{};
  co_return Report{session::TeardownReport{joined(forgotten, [](const std::string& s) { return s; }, " ")}};
}

asio::awaitable<ClusterResult<ClusterDriver::Report>> ClusterDriver::abandoned_commit(RunningCluster cluster) {
  cluster = every_rank(std::move(cluster));
  const auto unstopped = co_await tear_down(cluster);
  co_await abort_ranks(cluster.epoch, cluster.ranks);
  if (!unstopped) co_return poisoned("running");

  const std::string what = fmt::format(
      "the commit of a cluster on {} did not finish before this agent stopped, so it stopped the ranks of that launch",
      and_joined(names_of(cluster.ranks)));
  std::string report =
      unstopped->empty()
          ? fmt::format("{} ({}) and released its reservations on every machine that answered.", what, rows_text(cluster.started))
          : fmt::format("{} and released its reservations on every machine that answered, but {} could not be stopped "
                        "yet: {}.",
                        what, unstopped_text(*unstopped), until_stopped(unstopped->size()));
  co_return Report{session::TeardownReport{std::move(report)}};
}

asio::awaitable<ClusterResult<ClusterDriver::Report>> ClusterDriver::supervise_cluster() {
  if (left_prepare_) co_await release_left_prepare();
  // Until the record holds what runs, an agent that restarts would find
  // the cluster as it was last written.
  if (unwritten_) (void)co_await rewrite();
  RunningCluster record;
  {
    auto running = running_.lock();
    if (!running) co_return poisoned("running");
    if (!**running) co_return Report{};
    record = ***running;
  }
  if (record.committing) co_return co_await abandoned_commit(std::move(record));
  if (record.tearing_down) co_return co_await finish_teardown(std::move(record));

  std::vector<protocol::NodeId> lost;
  std::vector<std::string> stopped;
  std::vector<std::string> silent;
  std::vector<std::string> failing;
  std::map<std::string, Trouble> troubled;
  const Dials dials = co_await dials_of(record.ranks);
  for (const auto& row : record.started) {
    const ResolvedRank* rank = rank_of(record.ranks, row.node);
    if (!rank) continue;
    const Liveness liveness = co_await rank_liveness(*rank, row.container, dials);
    // Timed by when the answer came, or its absence was known: a docker
    // that hangs holds up its machine's answer for as long as its own limit.
    const auto now = parts_.now();
    if (liveness.state == Liveness::State::Running) continue;
    if (liveness.state == Liveness::State::Stopped) {
      lost.push_back(rank->assignment.node);
      stopped.push_back(rank->name.str());
      continue;
    }
    auto before = troubled_.find(row.container);
    Trouble trouble = before == troubled_.end() ? Trouble{now, std::nullopt} : before->second;
    if (liveness.state == Liveness::State::Failing) trouble.docker_error = liveness.why;
    trouble.unreachable = liveness.state == Liveness::State::Unanswered && liveness.unreachable;
    troubled.emplace(row.container, trouble);
    if (now - trouble.since < parts_.unanswered) continue;
    // Hearing from the machine excuses questions it did not take, not a
    // docker that said it failed: once it has, later silence is more of the
    // same (a docker that hangs holds up the answer). Nor does it excuse
    // questions that found nothing at any address the machine is known at:
    // reached some other way (it calls this agent from where it cannot be
    // dialled back), it can be neither asked nor stopped from here.
    if (trouble.docker_error) {
      lost.push_back(rank->assignment.node);
      failing.push_back(fmt::format("docker on {} has failed for {}s to say whether {} runs ({})", rank->name.str(),
                                    settle_seconds(parts_.unanswered), row.container, *trouble.docker_error));
    } else if (trouble.unreachable || !heard_lately(*rank, now)) {
      lost.push_back(rank->assignment.node);
      silent.push_back(rank->name.str());
    }
  }
  // A rank that answered starts afresh at its next failure.
  troubled_ = std::move(troubled);
  if (lost.empty()) co_return Report{};

  std::vector<std::string> why;
  if (!stopped.empty()) why.push_back(fmt::format("{} stopped", and_joined(stopped)));
  if (!silent.empty())
    why.push_back(fmt::format("{} did not answer for {}s", and_joined(silent), settle_seconds(parts_.unanswered)));
  why.insert(why.end(), failing.begin(), failing.end());
  // Said, and shown on the lost machines' rows, as soon as it is decided:
  // the stops may take as long as a hung docker's own limit.
  notice_ = Notice{lost, fmt::format("{}, so the cluster was torn down. A half cluster waits at a rendezvous that "
                                     "will never complete while its survivors hold their GPUs.",
                                     and_joined(why))};
  show_alerts(record);
  say(fmt::format("cluster: {}\n", notice_->text));

  // The survivors would wait at the rendezvous forever holding their
  // accelerators. A rank that does not stop stays recorded, so that no
  // launch starts beside it, and every later pass tries it again.
  const auto unstopped = co_await tear_down(record);
  if (!unstopped) co_return poisoned("running");
  troubled_.clear();
  if (unstopped->empty()) co_return Report{};
  co_return Report{session::TeardownReport{fmt::format("{} could not be stopped yet: {}.", unstopped_text(*unstopped),
                                                       until_stopped(unstopped->size()))}};
}

}  // namespace nimbrel::agent::clusterdriver
