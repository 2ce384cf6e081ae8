#pragma once
// The error answers that requests of every kind give.

#include <cstdint>
#include <utility>

#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent::session {

// The answer to request `id` when it failed with `error`.
inline protocol::msg::ServerMsg failed(std::uint32_t id, protocol::msg::AgentError error) {
  return protocol::msg::ServerMsg{protocol::msg::ServerMsg::Error{id, std::move(error)}};
}
inline protocol::msg::ServerMsg failed(std::uint32_t id, protocol::msg::AgentError::Variant error) {
  return failed(id, protocol::msg::AgentError{std::move(error)});
}

// The answer to a request that needs a part this agent was started without.
inline protocol::msg::ServerMsg not_ready(std::uint32_t id) {
  return failed(id, protocol::msg::AgentError::NotReady{});
}

}  // namespace nimbrel::agent::session
