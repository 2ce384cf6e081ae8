// Where each request of a greeted browser session goes: to another machine
// through the control relay, or to the operation that serves it here.
#include <utility>
#include <variant>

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

ServerMsg failed(std::uint32_t id, AgentError::Variant error) {
  return ServerMsg{ServerMsg::Error{id, AgentError{std::move(error)}}};
}

Replies one(Reply reply) {
  Replies replies;
  replies.push_back(std::move(reply));
  return replies;
}

}  // namespace

const core::io::Clock& Session::clock() const {
  static const core::io::SystemClock system;
  return state_->clock ? *state_->clock : system;
}

asio::awaitable<Replies> Session::request(ClientMsg msg) {
  if (auto remote = as_remote(msg)) {
    bool here = false;
    if (state_->fleet) {
      // The listing reads the pin store and samples this machine's devices.
      auto lookup = [this, target = remote->target] { return is_local_node(target); };
      here = co_await blocking_.run(std::move(lookup));
    }
    if (!here) co_return one(co_await relay(remote->id, remote->target, std::move(remote->req)));
  }
  co_return one(co_await serve_here(std::move(msg)));
}

asio::awaitable<ServerMsg> Session::relay(std::uint32_t id, NodeId target, ControlReq req) {
  if (!state_->relay) co_return failed(id, AgentError::NotRoutable{target, std::string(kNoRelay)});
  auto call = state_->relay->control(target, req);
  RelayOutcome outcome = co_await std::move(call);
  if (!outcome) co_return ServerMsg{ServerMsg::Error{id, std::move(outcome.error())}};
  co_return rep_to_msg(id, target, outcome->via, req, std::move(outcome->rep));
}

asio::awaitable<Reply> Session::serve_here(ClientMsg msg) {
  const std::uint32_t id = request_id(msg).value_or(0);
  auto& v = msg.value;
  if (auto* m = std::get_if<ClientMsg::Launch>(&v)) co_return co_await launch(id, std::move(m->recipe), std::move(m->settings));
  if (auto* m = std::get_if<ClientMsg::Stop>(&v)) co_return co_await stop(id, std::move(m->recipe));
  if (std::holds_alternative<ClientMsg::Status>(v)) co_return co_await status(id);
  if (auto* m = std::get_if<ClientMsg::PairPeer>(&v)) co_return co_await pair_peer(id, m->node, std::move(m->code));
  if (auto* m = std::get_if<ClientMsg::PairPeerAt>(&v))
    co_return co_await pair_peer_at(id, std::move(m->target), std::move(m->code));
  if (std::holds_alternative<ClientMsg::PreviewCluster>(v) || std::holds_alternative<ClientMsg::PrepareCluster>(v) ||
      std::holds_alternative<ClientMsg::CommitCluster>(v) || std::holds_alternative<ClientMsg::AbortCluster>(v) ||
      std::holds_alternative<ClientMsg::StopCluster>(v))
    co_return co_await cluster(std::move(msg));
  if (std::holds_alternative<ClientMsg::ListRecipes>(v)) {
    // Without registries of the user's the inventory is the compiled-in
    // recipes alone, whose text is already written: nothing to wait for.
    if (!state_->registries || state_->registries->remotes.empty()) co_return recipes(id);
    auto list = [this, id] { return recipes(id); };
    co_return co_await blocking_.run(std::move(list));
  }
  // The rest are plain calls, but most of them read the disk (registries,
  // the pin store), run docker or probe devices.
  auto answer = [this, &msg] { return serve_directly(msg); };
  co_return co_await blocking_.run(std::move(answer));
}

ServerMsg Session::serve_directly(const ClientMsg& msg) {
  return std::visit(
      Overloaded{
          [&](const ClientMsg::Preview& m) { return preview(m.id, m.recipe, m.settings); },
          [&](const ClientMsg::ListNodes& m) { return nodes(m.id); },
          // Every greeted session gets every fleet event anyway; `vitals`
          // asks for nothing more.
          [&](const ClientMsg::WatchFleet& m) { return nodes(m.id); },
          [&](const ClientMsg::MintJoinCode& m) { return mint_join(m.id, m.allow_control); },
          [&](const ClientMsg::ConfirmPairing& m) { return confirm_pairing(m.id, m.node, m.allow_control); },
          [&](const ClientMsg::RejectPairing& m) { return reject_pairing(m.id, m.node); },
          [&](const ClientMsg::RevokeJoinCode& m) { return revoke_join(m.id); },
          [&](const ClientMsg::UnpairPeer& m) { return unpair(m.id, m.node); },
          [&](const ClientMsg::LaunchStats& m) { return launch_stats(m.id, m.recipe); },
          [&](const ClientMsg::LaunchLogs& m) { return launch_logs(m.id, m.recipe, m.lines); },
          // Served by the awaiting paths; never reaches here.
          [&](const auto& m) { return failed(request_id(ClientMsg{m}).value_or(0), AgentError::NotReady{}); },
      },
      msg.value);
}

asio::awaitable<ServerMsg> Session::cluster(ClientMsg msg) {
  const std::uint32_t id = request_id(msg).value_or(0);
  ClusterControl* control = state_->cluster.get();
  if (!control) co_return failed(id, AgentError::NotReady{});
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
    co_return ServerMsg{ServerMsg::ClusterStarted{id, std::move(m->epoch), std::move(*started)}};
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
