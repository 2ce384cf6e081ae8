#pragma once
// One browser connection's state and what it answers, apart from the socket:
// the greeting gate, the decoding of each text message, and the answer to
// every request of a greeted website: served on this machine, or carried to
// another one by the control relay. Owned by the connection's session task
// and used by it alone, so nothing here locks.
//
// Each message is first a decision (`Session::decide`): the gate, where the
// request goes, and every reply that needs nothing more. What remains is an
// action the session's task carries out: work that blocks (docker, the disk,
// device probes behind the fleet listing) runs on the blocking pool while
// the task waits; pairings, cluster ceremonies and relays are awaited on the
// session's own executor. Either way the session handles one message at a
// time, so a long request holds back the later ones. Each request gets
// exactly one reply, under its id.
//
// A website proves it may drive this machine by sending the browser token in
// its first message, `hello`. Until then every other message is refused;
// any refusal (a bad hello, a request before it, an unreadable or binary
// message) ends the connection after its replies are sent.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/session/listing.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/msg/client.h"
#include "nimbrelctl-protocol/msg/control.h"
#include "nimbrelctl-protocol/msg/records.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent::session {

using protocol::msg::ClientMsg;
using protocol::msg::ServerMsg;
// One reply: a message, written as it is sent, or a listing of the recipes
// made here, whose rows are the text every session shares.
using Reply = std::variant<ServerMsg, RecipesText>;
using Replies = std::vector<Reply>;

// The text a reply is sent as.
std::string text_of(const Reply& reply);

// The one browser protocol version a hello may ask for.
inline constexpr std::uint32_t kBrowserProtocol = 4;

// Moves only forward: Fresh to Greeted or Refused, Greeted to Refused.
enum class Greeting { Fresh, Greeted, Refused };

// How long a finished pairing waits for the user's confirm: the words shown
// on both machines mean nothing after that.
inline constexpr std::chrono::seconds kPendingExchangeLifetime{600};

// A finished pairing on this connection that waits for the user's confirm
// or reject, until its deadline.
struct PendingExchange {
  fleet::PendingPairing outcome;
  core::io::Clock::Instant deadline;
};

// The request's `id`; nothing for a hello, which has none.
std::optional<std::uint32_t> request_id(const ClientMsg& msg);

// Whether two tokens are equal, taking the same time whatever bytes differ.
// Texts of different lengths are unequal (the length is no secret).
bool tokens_equal(std::string_view a, std::string_view b);

// Every reply to one message, in sending order, and the lines it leaves for
// the agent's log, written once the replies are sent.
struct Answer {
  Replies replies;
  std::vector<std::string> log;
};

// One reply, as a whole answer.
Replies one(Reply reply);
Answer answer(Reply reply);

// The line logged for a setting key a request tried to set against the
// schema's denial.
std::string denied_key_line(std::string_view key);
// Those of the denied keys in a reply that refused bad settings, in the
// order found; none for any other reply.
std::vector<std::string> denied_key_lines(const ServerMsg& reply);

// What the session's task does to answer a message, once decided.
// Blocking work, whose result is the answer.
struct RunOnPool {
  std::move_only_function<Answer()> work;
};
// A request for another machine, carried by the control relay.
struct Relay {
  std::uint32_t id = 0;
  protocol::NodeId target;
  protocol::msg::ControlReq req;
};
// A pairing or a cluster step, awaited on the session's own executor.
struct CeremonyStep {
  ClientMsg msg;
};
using Action = std::variant<Answer, RunOnPool, Relay, CeremonyStep>;

class Session {
 public:
  // Starts Fresh, with a copy of the state's can-launch reason. Work that
  // blocks goes to `blocking`; pending pairings age by `clock`; the join
  // warning goes to `log`. All three must outlive the session.
  Session(std::shared_ptr<const daemon::AgentState> state, Blocking& blocking, const core::io::Clock& clock,
          std::FILE* log);

  Greeting greeting() const { return greeting_; }

  // The one reply to a hello. A version other than 4 is refused before the
  // token is looked at; a token of another length or with any other byte is
  // not_paired, the two alike.
  Replies hello(std::uint32_t protocol_version, std::string_view token);

  // What to do with one message at `now`. The greeting gate answers a
  // hello, anything before it and a second hello, and nothing at all once
  // Refused. A greeted request that names another machine goes to the relay
  // unless `target_here` (the fleet lists that machine as this one); the
  // rest are served here. Replies that need no blocking work are given at
  // once, and so are the refusals of what this agent lacks.
  Action decide(ClientMsg msg, core::io::Clock::Instant now, bool target_here);

  // Every reply to one message, and its log lines: decided, then carried
  // out. A greeted request may take long: it waits for launches, relays and
  // ceremonies.
  boost::asio::awaitable<Answer> handle(ClientMsg msg);

  // A text message: decoded as one ClientMsg and handled; one the reader
  // refuses is answered invalid_message with the reader's text and refuses
  // the session.
  boost::asio::awaitable<Answer> on_text(std::string_view text);

  // A binary message refuses the session.
  Replies on_binary();

  // The recipes offered to the website with `ready`. Reads the registries'
  // clones from disk.
  std::vector<protocol::msg::RecipeInfo> inventory() const;

  // The pairing waiting for the user's decision, if any.
  const std::optional<PendingExchange>& pending_exchange() const { return pending_exchange_; }

 private:
  // The decision for a hello, or for a greeted request served on this
  // machine.
  Action dispatch(ClientMsg msg, core::io::Clock::Instant now);
  // The decision for a hello, by the greeting so far.
  Action greet(const ClientMsg::Hello& hello);
  Action confirm_pairing(std::uint32_t id, const protocol::NodeId& node, bool allow_control,
                         core::io::Clock::Instant now);

  boost::asio::awaitable<Answer> carry_out(Action action);
  boost::asio::awaitable<ServerMsg> relay(Relay relay);
  boost::asio::awaitable<ServerMsg> ceremony(ClientMsg msg);

  // Pairing with another machine, and what it leaves pending.
  boost::asio::awaitable<ServerMsg> pair_peer(std::uint32_t id, protocol::NodeId node, std::string code);
  boost::asio::awaitable<ServerMsg> pair_peer_at(std::uint32_t id, std::string target, std::string code);
  void keep_pending(fleet::PendingPairing outcome);

  boost::asio::awaitable<ServerMsg> cluster(ClientMsg msg);

  // The operations served here. Each gives the one reply, under `id`; all
  // of them block, and run on the pool.
  Reply recipes(std::uint32_t id) const;
  ServerMsg preview(std::uint32_t id, const protocol::RecipeId& recipe, const protocol::SettingsMap& settings);
  ServerMsg nodes(std::uint32_t id) const;
  ServerMsg mint_join(std::uint32_t id, bool allow_control);
  ServerMsg revoke_join(std::uint32_t id);
  ServerMsg trust(std::uint32_t id, const fleet::PendingPairing& pending, bool allow_control);
  ServerMsg reject_pairing(std::uint32_t id, const protocol::NodeId& node);
  ServerMsg unpair(std::uint32_t id, const protocol::NodeId& node);
  ServerMsg launch_stats(std::uint32_t id, const protocol::RecipeId& recipe);
  ServerMsg launch_logs(std::uint32_t id, const protocol::RecipeId& recipe, std::uint32_t lines);

  // Launching, stopping and listing, through local control on the pool.
  Action launch(std::uint32_t id, protocol::RecipeId recipe, protocol::SettingsMap settings) const;
  Action stop(std::uint32_t id, protocol::RecipeId recipe) const;
  Action status(std::uint32_t id) const;

  // Whether the fleet lists `node` as this machine. Reads the pin store.
  bool is_local_node(const protocol::NodeId& node) const;
  // Whether a recipe listing reads registry clones from disk.
  bool lists_from_disk() const;

  // Local control over the state's registries and launcher; nothing when
  // this agent lacks either.
  std::optional<control::LocalControl> local_control() const;

  Replies refuse(ServerMsg reply);

  std::shared_ptr<const daemon::AgentState> state_;
  Blocking& blocking_;
  const core::io::Clock& clock_;
  std::FILE* log_;
  std::optional<std::string> can_launch_reason_;
  std::optional<PendingExchange> pending_exchange_;
  Greeting greeting_ = Greeting::Fresh;
};

}  // namespace nimbrel::agent::session
