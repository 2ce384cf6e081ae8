// The decision for each message of a browser session, and how the session's
// task carries it out: where a greeted request goes (to another machine
// through the control relay, or to the operation that serves it here), and
// on which side of the pool that operation runs.
#include <utility>
#include <variant>

#include "nimbrelctl-agent/session/answers.h"
#include "nimbrelctl-agent/session/cluster_control.h"
#include "nimbrelctl-agent/session/remote.h"
#include "nimbrelctl-agent/session/session.h"
#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::agent::session {

namespace asio = boost::asio;
using protocol::NodeId;
using protocol::msg::AgentError;
using protocol::msg::ControlReq;

namespace {

ServerMsg error_without_id(AgentError::Variant error) {
  return ServerMsg{ServerMsg::Error{std::nullopt, AgentError{std::move(error)}}};
}

}  // namespace

Action Session::decide(ClientMsg msg, core::io::Clock::Instant now, bool target_here) {
  if (greeting_ == Greeting::Refused) return Answer{};
  const bool hello_msg = std::holds_alternative<ClientMsg::Hello>(msg.value);
  if (greeting_ == Greeting::Fresh && !hello_msg)
    return Answer{refuse(error_without_id(AgentError::NotReady{})), {}};
  if (auto remote = as_remote(msg); remote && !target_here) {
    if (!state_->relay) return answer(failed(remote->id, AgentError::NotRoutable{remote->target, std::string(kNoRelay)}));
    return Relay{remote->id, remote->target, std::move(remote->req)};
  }
  return dispatch(std::move(msg), now);
}

Action Session::greet(const ClientMsg::Hello& hello_msg) {
  if (greeting_ == Greeting::Greeted)
    return Answer{one(error_without_id(AgentError::InvalidMessage{"already greeted"})), {}};
  // A greeting lists the recipes; read from disk, that is no work for the
  // event loop. The session task waits meanwhile, so only one thread at a
  // time ever touches the session.
  if (lists_from_disk())
    return RunOnPool{[this, hello_msg] { return Answer{hello(hello_msg.protocol_version, hello_msg.token), {}}; }};
  return Answer{hello(hello_msg.protocol_version, hello_msg.token), {}};
}

Action Session::dispatch(ClientMsg msg, core::io::Clock::Instant now) {
  // Most requests served here read the disk (registries, the pin store),
  // run docker or probe devices: they go to the pool.
  auto on_pool = [](auto job) { return RunOnPool{[job = std::move(job)] { return Answer{one(job()), {}}; }}; };
  // Pairings need the fleet, and cluster steps the cluster control.
  auto ceremony_with = [&](const auto& part, std::uint32_t id) -> Action {
    if (!part) return answer(failed(id, AgentError::NotReady{}));
    return CeremonyStep{std::move(msg)};
  };
  return std::visit(
      Overloaded{
          [&](ClientMsg::Hello& m) { return greet(m); },
          [&](ClientMsg::ListRecipes& m) -> Action {
            // Without registries of the user's the inventory is the
            // compiled-in recipes alone, whose text is already written.
            if (!lists_from_disk()) return answer(recipes(m.id));
            return on_pool([this, id = m.id] { return recipes(id); });
          },
          [&](ClientMsg::Preview& m) -> Action {
            return RunOnPool{[this, m] {
              ServerMsg reply = preview(m.id, m.recipe, m.settings);
              std::vector<std::string> log = denied_key_lines(reply);
              return Answer{one(std::move(reply)), std::move(log)};
            }};
          },
          [&](ClientMsg::Launch& m) { return launch(m.id, std::move(m.recipe), std::move(m.settings)); },
          [&](ClientMsg::Stop& m) { return stop(m.id, std::move(m.recipe)); },
          [&](ClientMsg::Status& m) { return status(m.id); },
          [&](ClientMsg::ListNodes& m) -> Action { return on_pool([this, id = m.id] { return nodes(id); }); },
          // Every greeted session gets every fleet event anyway; `vitals`
          // asks for nothing more.
          [&](ClientMsg::WatchFleet& m) -> Action { return on_pool([this, id = m.id] { return nodes(id); }); },
          [&](ClientMsg::PairPeer& m) { return ceremony_with(state_->fleet, m.id); },
          [&](ClientMsg::PairPeerAt& m) { return ceremony_with(state_->fleet, m.id); },
          [&](ClientMsg::MintJoinCode& m) -> Action {
            return on_pool([this, id = m.id, allow = m.allow_control] { return mint_join(id, allow); });
          },
          [&](ClientMsg::ConfirmPairing& m) { return confirm_pairing(m.id, m.node, m.allow_control, now); },
          [&](ClientMsg::RejectPairing& m) -> Action { return answer(reject_pairing(m.id, m.node)); },
          [&](ClientMsg::RevokeJoinCode& m) -> Action { return on_pool([this, id = m.id] { return revoke_join(id); }); },
          [&](ClientMsg::UnpairPeer& m) -> Action {
            return on_pool([this, id = m.id, node = m.node] { return unpair(id, node); });
          },
          [&](ClientMsg::LaunchStats& m) -> Action {
            return on_pool([this, id = m.id, recipe = m.recipe] { return launch_stats(id, recipe); });
          },
          [&](ClientMsg::LaunchLogs& m) -> Action {
            return on_pool([this, id = m.id, recipe = m.recipe, lines = m.lines] { return launch_logs(id, recipe, lines); });
          },
          [&](ClientMsg::PreviewCluster& m) { return ceremony_with(state_->cluster, m.id); },
          [&](ClientMsg::PrepareCluster& m) { return ceremony_with(state_->cluster, m.id); },
          [&](ClientMsg::CommitCluster& m) { return ceremony_with(state_->cluster, m.id); },
          [&](ClientMsg::AbortCluster& m) { return ceremony_with(state_->cluster, m.id); },
          [&](ClientMsg::StopCluster& m) { return ceremony_with(state_->cluster, m.id); },
      },
      msg.value);
}

asio::awaitable<Answer> Session::carry_out(Action action) {
  if (auto* done = std::get_if<Answer>(&action)) co_return std::move(*done);
  if (auto* job = std::get_if<RunOnPool>(&action)) co_return co_await blocking_.run(std::move(job->work));
  // Each reply is awaited into a variable of its own: g++ 12 destroys a
  // temporary twice when a co_await sits inside a larger expression.
  if (auto* relayed = std::get_if<Relay>(&action)) {
    ServerMsg reply = co_await relay(std::move(*relayed));
    co_return answer(std::move(reply));
  }
  ServerMsg reply = co_await ceremony(std::move(std::get<CeremonyStep>(action).msg));
  co_return answer(std::move(reply));
}

asio::awaitable<ServerMsg> Session::relay(Relay relay) {
  auto call = state_->relay->control(relay.target, relay.req);
  RelayOutcome outcome = co_await std::move(call);
  if (!outcome) co_return ServerMsg{ServerMsg::Error{relay.id, std::move(outcome.error())}};
  co_return rep_to_msg(relay.id, relay.target, outcome->via, relay.req, std::move(outcome->rep));
}

asio::awaitable<ServerMsg> Session::ceremony(ClientMsg msg) {
  const std::uint32_t id = request_id(msg).value_or(0);
  if (auto* m = std::get_if<ClientMsg::PairPeer>(&msg.value)) co_return co_await pair_peer(id, m->node, std::move(m->code));
  if (auto* m = std::get_if<ClientMsg::PairPeerAt>(&msg.value))
    co_return co_await pair_peer_at(id, std::move(m->target), std::move(m->code));
  co_return co_await cluster(std::move(msg));
}

asio::awaitable<ServerMsg> Session::cluster(ClientMsg msg) {
  const std::uint32_t id = request_id(msg).value_or(0);
  ClusterControl* control = state_->cluster.get();
  auto& v = msg.value;
  if (auto* m = std::get_if<ClientMsg::PreviewCluster>(&v)) {
    auto call = control->preview(m->recipe, std::move(m->nodes), m->head, std::move(m->settings));
    auto previewed = co_await std::move(call);
    if (!previewed) co_return failed(id, AgentError::NotLaunchable{m->recipe, std::move(previewed.error())});
    co_return ServerMsg{ServerMsg::ClusterPreview{id, std::move(previewed->ranks), std::move(previewed->link_warning)}};
  }
  if (auto* m = std::get_if<ClientMsg::PrepareCluster>(&v)) {
    auto call = control->prepare(m->recipe, std::move(m->nodes), m->head, std::move(m->settings));
    auto prepared = co_await std::move(call);
    if (!prepared) co_return failed(id, AgentError::NotLaunchable{m->recipe, std::move(prepared.error())});
    co_return ServerMsg{ServerMsg::ClusterPrepared{id, std::move(prepared->epoch), std::move(prepared->ranks),
                                                   prepared->may_commit}};
  }
  if (auto* m = std::get_if<ClientMsg::CommitCluster>(&v)) {
    auto call = control->commit(m->epoch);
    auto started = co_await std::move(call);
    if (!started) co_return failed(id, AgentError::LaunchFailed{std::move(started.error())});
    co_return ServerMsg{
        ServerMsg::ClusterStarted{id, std::move(m->epoch), std::move(started->ranks), std::move(started->warning)}};
  }
  if (auto* m = std::get_if<ClientMsg::AbortCluster>(&v)) {
    auto call = control->abort(m->epoch);
    co_await std::move(call);
    // Nothing prepared under that epoch any more, whatever there was.
    co_return ServerMsg{ServerMsg::ClusterPrepared{id, std::move(m->epoch), {}, false}};
  }
  auto call = control->stop_cluster();
  auto stopped = co_await std::move(call);
  if (!stopped) co_return failed(id, AgentError::LaunchFailed{std::move(stopped.error())});
  co_return ServerMsg{ServerMsg::ClusterStopped{id, std::move(*stopped)}};
}

}  // namespace nimbrel::agent::session
