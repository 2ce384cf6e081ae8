#pragma once
// Blocking work of a browser session: run on the runtime's pool for it,
// while the session task waits without holding a thread of the event loop.
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::agent::session {

// Runs `job` on `pool` and resumes the caller on its own executor with the
// result; without a pool (tests), right here. With g++ 12 pass a named job:
// a lambda written inside the co_await expression is destroyed twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const boost::asio::any_io_executor& pool, F job) {
  using R = std::invoke_result_t<F&>;
  if (!pool) co_return job();
  // Carried in an optional: the spawn's result must be default-constructible,
  // which a reply is not.
  auto run = [job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<R>> {
    co_return std::optional<R>(job());
  };
  std::optional<R> done = co_await boost::asio::co_spawn(pool, std::move(run), boost::asio::use_awaitable);
  co_return std::move(*done);
}

}  // namespace nimbrel::agent::session
