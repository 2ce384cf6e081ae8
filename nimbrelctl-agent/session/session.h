#pragma once
// One browser connection's state and what it answers, apart from the socket:
// the greeting gate, the decoding of each text message, and the answer to
// every request of a greeted website: served on this machine, or carried to
// another one by the control relay. Owned by the connection's session task
// and used by it alone, so nothing here locks.
//
// Each request gets exactly one reply, under its id. Work that blocks (docker,
// the disk, device probes behind the fleet listing) runs on the blocking pool
// while the session task waits; pairings, cluster ceremonies and relays are
// awaited on the session's own executor. Either way the session handles one
// message at a time, so a long request holds back the later ones.
//
// A website proves it may drive this machine by sending the browser token in
// its first message, `hello`. Until then every other message is refused;
// any refusal (a bad hello, a request before it, an unreadable or binary
// message) ends the connection after its replies are sent.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/control.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/session/listing.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-protocol/msg/client.h"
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

class Session {
 public:
  // Starts Fresh, with a copy of the state's can-launch reason. Work that
  // blocks goes to `blocking`, which must outlive the session. Warnings go
  // to `log`.
  Session(std::shared_ptr<const daemon::AgentState> state, Blocking& blocking, std::FILE* log = stderr);

  Greeting greeting() const { return greeting_; }
  const daemon::AgentState& state() const { return *state_; }

  // The one reply to a hello. A version other than 4 is refused before the
  // token is looked at; a token of another length or with any other byte is
  // not_paired, the two alike.
  Replies hello(std::uint32_t protocol_version, std::string_view token);

  // The replies the greeting gate gives itself: to a hello, to anything
  // before it, to a second hello, and nothing at all once Refused. Nothing
  // (no list) when `msg` is a request of a greeted session, which `handle`
  // answers.
  std::optional<Replies> gate(const ClientMsg& msg);

  // Every reply to one message, in sending order. A greeted request may take
  // long: it waits for launches, relays and ceremonies.
  boost::asio::awaitable<Replies> handle(ClientMsg msg);

  // A text message: decoded as one ClientMsg and handled; one the reader
  // refuses is answered invalid_message with the reader's text and refuses
  // the session.
  boost::asio::awaitable<Replies> on_text(std::string_view text);

  // A binary message refuses the session.
  Replies on_binary();

  // Setting keys a request tried to set against the schema's denial, in the
  // order found; emptied by taking them.
  std::vector<std::string> take_denied_keys();

  // The recipes offered to the website with `ready`. Reads the registries'
  // clones from disk.
  std::vector<protocol::msg::RecipeInfo> inventory() const;
  // The reply to a list_recipes made here. Reads the registries' clones from
  // disk when there are registries of the user's.
  Reply recipes(std::uint32_t id) const;

  // The operations behind the requests served here. Each gives the one
  // reply, under `id`; those that block are called on the blocking pool.
  ServerMsg preview(std::uint32_t id, const protocol::RecipeId& recipe, const protocol::SettingsMap& settings);
  ServerMsg nodes(std::uint32_t id) const;
  ServerMsg mint_join(std::uint32_t id, bool allow_control);
  ServerMsg revoke_join(std::uint32_t id);
  ServerMsg confirm_pairing(std::uint32_t id, const protocol::NodeId& node, bool allow_control);
  ServerMsg reject_pairing(std::uint32_t id, const protocol::NodeId& node);
  ServerMsg unpair(std::uint32_t id, const protocol::NodeId& node);
  ServerMsg launch_stats(std::uint32_t id, const protocol::RecipeId& recipe);
  ServerMsg launch_logs(std::uint32_t id, const protocol::RecipeId& recipe, std::uint32_t lines);

  // Whether the fleet lists `node` as this machine. Without a fleet view
  // every node is another machine. Reads the pin store.
  bool is_local_node(const protocol::NodeId& node) const;

  // The pairing waiting for the user's decision, if any.
  const std::optional<PendingExchange>& pending_exchange() const { return pending_exchange_; }

 private:
  // The answer to a request of a greeted session: relayed when it names
  // another machine, served here otherwise.
  boost::asio::awaitable<Replies> request(ClientMsg msg);
  boost::asio::awaitable<Reply> serve_here(ClientMsg msg);
  boost::asio::awaitable<ServerMsg> relay(std::uint32_t id, protocol::NodeId target, protocol::msg::ControlReq req);

  // Launching, stopping and listing, through local control on the pool.
  boost::asio::awaitable<ServerMsg> launch(std::uint32_t id, protocol::RecipeId recipe,
                                           protocol::SettingsMap settings);
  boost::asio::awaitable<ServerMsg> stop(std::uint32_t id, protocol::RecipeId recipe);
  boost::asio::awaitable<ServerMsg> status(std::uint32_t id);

  // Pairing with another machine, and what it leaves pending.
  boost::asio::awaitable<ServerMsg> pair_peer(std::uint32_t id, protocol::NodeId node, std::string code);
  boost::asio::awaitable<ServerMsg> pair_peer_at(std::uint32_t id, std::string target, std::string code);
  void keep_pending(fleet::PendingPairing outcome);

  boost::asio::awaitable<ServerMsg> cluster(ClientMsg msg);

  // The requests answered by plain calls; called on the blocking pool.
  ServerMsg serve_directly(const ClientMsg& msg);

  // Local control over the state's registries and launcher; nothing when
  // this agent lacks either.
  std::optional<control::LocalControl> local_control() const;
  // Records the denied keys of a bad_settings refusal.
  void note_denied(const protocol::msg::AgentError& error);

  const core::io::Clock& clock() const;

  Replies refuse(ServerMsg reply);

  std::shared_ptr<const daemon::AgentState> state_;
  Blocking& blocking_;
  std::FILE* log_;
  std::vector<std::string> denied_keys_;
  std::optional<std::string> can_launch_reason_;
  std::optional<PendingExchange> pending_exchange_;
  Greeting greeting_ = Greeting::Fresh;
};

}  // namespace nimbrel::agent::session
