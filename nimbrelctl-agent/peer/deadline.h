#pragma once
// Bounding one step of a peer conversation in time. The frame transport and
// the TLS layer have no deadlines of their own; each caller races its step
// against a timer it owns, and a step that loses is cancelled, leaving its
// stream part-way through a frame or a handshake, so the caller drops it.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::agent::peer {

namespace asio = boost::asio;

// `step`'s result, or nothing when `timer` expires first. Both have
// finished when this returns. One timer may bound several steps in turn,
// which then share its one deadline.
template <class T>
asio::awaitable<std::optional<T>> before(asio::steady_timer& timer, asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(step) || std::move(expiry));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(first)));
}

// A wait as messages name it: "5s", "60s"; "300ms" for one that is not a
// whole number of seconds.
std::string duration_text(std::chrono::milliseconds wait);

}  // namespace nimbrel::agent::peer
