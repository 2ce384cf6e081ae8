#include "nimbrelctl-agent/session/session.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-agent/session/remote.h"
#include "nimbrelctl-core/settings.h"

namespace nimbrel::agent::session {

using protocol::msg::AgentError;

namespace {

// Hides a value from the optimiser: after this it cannot know the value, so
// it can neither stop the comparison loop early nor turn the final test
// into a branch on the first differing byte.
inline unsigned barrier(unsigned value) {
  asm volatile("" : "+r"(value));
  return value;
}

ServerMsg error_without_id(AgentError error) { return ServerMsg{ServerMsg::Error{std::nullopt, std::move(error)}}; }

}  // namespace

std::optional<std::uint32_t> request_id(const ClientMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint32_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ClientMsg::Hello>)
          return std::nullopt;
        else
          return m.id;
      },
      msg.value);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned all = 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned diff = static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    // 1 when the bytes are equal, 0 otherwise, without a comparison.
    const unsigned same = ((diff - 1u) >> 8) & 1u;
    all &= barrier(same);
  }
  return barrier(all) == 1u;
}

Session::Session(std::shared_ptr<const daemon::AgentState> state, Blocking& blocking, const core::io::Clock& clock,
                 std::FILE* log)
    : state_(std::move(state)),
      blocking_(blocking),
      clock_(clock),
      log_(log),
      can_launch_reason_(state_->can_launch_reason) {}

Replies Session::refuse(ServerMsg reply) {
  greeting_ = Greeting::Refused;
  Replies replies;
  replies.push_back(std::move(reply));
  return replies;
}

Replies Session::hello(std::uint32_t protocol_version, std::string_view token) {
  if (protocol_version != kBrowserProtocol)
    return refuse(error_without_id(AgentError{AgentError::UnsupportedProtocol{
        protocol::msg::kBrowserProtocolMin, protocol::msg::kBrowserProtocolMax, protocol_version}}));
  // Without a token (--no-browser) nothing can ever be greeted; the server
  // does not run then, but a state without one must still refuse.
  const std::string_view ours = state_->token ? std::string_view(*state_->token) : std::string_view();
  if (!state_->token || token.size() != ours.size() || !tokens_equal(token, ours))
    return refuse(error_without_id(AgentError{AgentError::NotPaired{}}));

  greeting_ = Greeting::Greeted;
  ServerMsg::Ready ready;
  ready.protocol_version = kBrowserProtocol;
  ready.schema = core::settings::schema();
  ready.recipes = inventory();
  ready.can_launch = !can_launch_reason_.has_value();
  ready.can_launch_reason = can_launch_reason_;
  Replies replies;
  replies.push_back(ServerMsg{std::move(ready)});
  return replies;
}

boost::asio::awaitable<Answer> Session::handle(ClientMsg msg) {
  // Only a greeted request for another machine needs to know where that
  // machine is (the listing reads the pin store and samples this machine's
  // devices); without a fleet view every machine is another one.
  bool here = true;
  if (greeting_ == Greeting::Greeted)
    if (auto remote = as_remote(msg)) {
      here = false;
      if (state_->fleet) {
        auto lookup = [this, target = remote->target] { return is_local_node(target); };
        here = co_await blocking_.run(std::move(lookup));
      }
    }
  Action action = decide(std::move(msg), clock_.now(), here);
  co_return co_await carry_out(std::move(action));
}

boost::asio::awaitable<Answer> Session::on_text(std::string_view text) {
  if (greeting_ == Greeting::Refused) co_return Answer{};
  auto msg = protocol::msg::read_client_msg(text);
  if (!msg)
    co_return Answer{refuse(error_without_id(AgentError{AgentError::InvalidMessage{msg.error().text()}})), {}};
  co_return co_await handle(std::move(*msg));
}

Replies Session::on_binary() {
  return refuse(error_without_id(AgentError{AgentError::InvalidMessage{"binary frames are not accepted"}}));
}

bool Session::lists_from_disk() const {
  // Only registries of the user's are read from disk; the compiled-in
  // listing is already written.
  return state_->registries && !state_->registries->remotes.empty();
}

std::vector<protocol::msg::RecipeInfo> Session::inventory() const {
  return *state_->listing->get(state_->registries.get()).rows;
}

Reply Session::recipes(std::uint32_t id) const {
  return recipes_text(id, state_->listing->get(state_->registries.get()).json);
}

Replies one(Reply reply) {
  Replies replies;
  replies.push_back(std::move(reply));
  return replies;
}

Answer answer(Reply reply) { return Answer{one(std::move(reply)), {}}; }

std::string denied_key_line(std::string_view key) {
  return fmt::format("nimbrelctl agent: client attempted to set the denied key `{}`", key);
}

std::string text_of(const Reply& reply) {
  if (const auto* listing = std::get_if<RecipesText>(&reply))
    return listing->head + *listing->recipes + listing->tail;
  return protocol::msg::write_server_msg(std::get<ServerMsg>(reply));
}

}  // namespace nimbrel::agent::session
