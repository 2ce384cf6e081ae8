/*
 * Converts in both directions between a browser session's messages and the control messages
 * another machine understands. `Session::decide` calls `as_remote` first and relays the request if
 * it gets one and the target is not this machine. `Session::relay` keeps the control request it
 * sent, because `rep_to_msg` needs it to check that the answer is of the matching kind. Neither
 * direction keeps state between calls.
 */
#include "nimbrelctl-agent/session/remote.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::agent::session {

using protocol::NodeId;
using protocol::msg::AgentError;
using protocol::msg::ClientMsg;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;
using protocol::msg::ServerMsg;

namespace {

// Built in place: g++ 12 sees uninitialised members in a variant moved
// into an aggregate here.
template <class R>
std::optional<RemoteRequest> to(const std::optional<NodeId>& on, std::uint32_t id, R req) {
  std::optional<RemoteRequest> out;
  // An empty result tells `Session::decide` to serve the request here.
  if (!on) return out;
  out.emplace();
  out->target = *on;
  out->id = id;
  // Choosing the alternative by type also sets the variant index, which `rep_to_msg` later
  // compares with the reply's.
  out->req.value.template emplace<R>(std::move(req));
  return out;
}

}  // namespace

// Only reads `msg` and copies what it needs, since `decide` still dispatches the same message when
// the target turns out to be this machine.
std::optional<RemoteRequest> as_remote(const ClientMsg& msg) {
  // The generic handler takes every kind not listed. A new kind with an `on` field would therefore
  // compile without a handler of its own, and its `on` would be ignored.
  return std::visit(
      Overloaded{
          [](const ClientMsg::ListRecipes& m) { return to(m.on, m.id, ControlReq::ListRecipes{}); },
          [](const ClientMsg::Preview& m) { return to(m.on, m.id, ControlReq::Preview{m.recipe, m.settings}); },
          [](const ClientMsg::Launch& m) { return to(m.on, m.id, ControlReq::Launch{m.recipe, m.settings}); },
          [](const ClientMsg::Stop& m) { return to(m.on, m.id, ControlReq::Stop{m.recipe}); },
          [](const ClientMsg::LaunchStats& m) { return to(m.on, m.id, ControlReq::Stats{m.recipe}); },
          [](const ClientMsg::LaunchLogs& m) { return to(m.on, m.id, ControlReq::Logs{m.recipe, m.lines}); },
          [](const ClientMsg::Status& m) { return to(m.on, m.id, ControlReq::Status{}); },
          [](const auto&) -> std::optional<RemoteRequest> { return std::nullopt; },
      },
      msg.value);
}

ServerMsg rep_to_msg(std::uint32_t id, const NodeId& target, const std::optional<NodeId>& via,
                     const ControlReq& sent, ControlRep rep) {
  // A refusal can answer any kind of request, so it is taken out before the kinds are compared.
  if (auto* refused = std::get_if<ControlRep::Refused>(&rep.value))
    return ServerMsg{ServerMsg::Error{id, std::move(refused->error)}};
  // Reply kind i answers request kind i.
  if (rep.value.index() == sent.value.index()) {
    // The comparison relies on both variants listing their kinds in the same order: a request at
    // index 2 answered by a reply at index 3 ends in the error below.
    const std::optional<NodeId> on = target;
    // `rep` is owned here, so the handlers move its contents out. There is no generic handler, so
    // a new reply kind must be added before this compiles; `Refused` is listed for that reason,
    // though it has already returned.
    return std::visit(
        Overloaded{
            [&](ControlRep::Recipes& r) { return ServerMsg{ServerMsg::Recipes{id, std::move(r.recipes), on, via}}; },
            [&](ControlRep::Previewed& r) {
              return ServerMsg{ServerMsg::Preview{id, std::move(r.command), std::move(r.unapplied), on, via}};
            },
            [&](ControlRep::Started& r) {
              return ServerMsg{ServerMsg::Started{id, std::move(r.recipe), std::move(r.container),
                                                  std::move(r.endpoint), on, via}};
            },
            [&](ControlRep::Stopped& r) { return ServerMsg{ServerMsg::Stopped{id, std::move(r.recipe), on, via}}; },
            [&](ControlRep::Status& r) { return ServerMsg{ServerMsg::Status{id, std::move(r.running), on, via}}; },
            [&](ControlRep::Stats& r) {
              return ServerMsg{ServerMsg::Stats{id, std::move(r.recipe), std::move(r.stats), on, via}};
            },
            [&](ControlRep::Logs& r) {
              return ServerMsg{ServerMsg::Logs{id, std::move(r.recipe), std::move(r.container), std::move(r.lines),
                                               r.running, on, via}};
            },
            [&](ControlRep::Refused& r) { return ServerMsg{ServerMsg::Error{id, std::move(r.error)}}; },
        },
        rep.value);
  }
  // Nothing has been moved out of `rep` on this path, so the error can print it whole.
  return ServerMsg{ServerMsg::Error{
      id, AgentError{AgentError::InvalidMessage{fmt::format("the answer relayed for {} did not match the request: {}",
                                                            target.short_form(), protocol::msg::debug(rep))}}}};
}

}  // namespace nimbrel::agent::session
