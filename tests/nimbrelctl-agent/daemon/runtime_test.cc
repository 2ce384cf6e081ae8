#include "nimbrelctl-agent/daemon/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using nimbrel::agent::daemon::Runtime;

TEST(Runtime, RunsEightWorkersAndBlockingWorkOffThem) {
  auto rt = Runtime::start();
  ASSERT_TRUE(rt) << rt.error().render();
  EXPECT_EQ((*rt)->worker_count(), 8u);

  auto [worker, blocker] = (*rt)->block_on([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto before = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    const auto in_pool = co_await (*rt)->blocking().run(std::move(job));
    co_return std::pair{before, in_pool};
  }());
  EXPECT_NE(worker, blocker);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE((*rt)->stop());
}

// A task placed on a loop runs every step on that loop's one thread; the
// loops are handed out in turn, each with a thread of its own.
TEST(Runtime, LoopsRunEachTaskOnOneThreadOfTheirOwn) {
  auto rt = Runtime::start(2, 1);
  ASSERT_TRUE(rt);
  const asio::any_io_executor first = (*rt)->next_loop(), second = (*rt)->next_loop(), third = (*rt)->next_loop();
  EXPECT_TRUE(first == third);
  EXPECT_FALSE(first == second);
  auto threads_of = [](const asio::any_io_executor& loop) {
    std::promise<std::set<std::thread::id>> seen;
    auto task = [&seen]() -> asio::awaitable<void> {
      std::set<std::thread::id> ids;
      for (int i = 0; i < 50; ++i) {
        ids.insert(std::this_thread::get_id());
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      seen.set_value(std::move(ids));
    };
    asio::co_spawn(loop, std::move(task), asio::detached);
    return seen.get_future().get();
  };
  const auto on_first = threads_of(first), on_second = threads_of(second);
  ASSERT_EQ(on_first.size(), 1u);
  ASSERT_EQ(on_second.size(), 1u);
  EXPECT_NE(*on_first.begin(), *on_second.begin());
  EXPECT_TRUE((*rt)->stop());
}

TEST(Runtime, BlockingJobsReturnTheirResultsAndExceptions) {
  auto rt = Runtime::start(2, 2);
  ASSERT_TRUE(rt);
  int got = (*rt)->block_on((*rt)->blocking().run([] { return 42; }));
  EXPECT_EQ(got, 42);
  EXPECT_THROW((*rt)->block_on((*rt)->blocking().run([]() -> int { throw std::runtime_error("job failed"); })),
               std::runtime_error);
}

// A task that waits on the pool may be cancelled (the loser of `a || b`):
// its job still runs to its end, the task ends with it, and the pool goes
// on serving.
TEST(Runtime, ABlockingJobOutlivesItsAwaitersCancellation) {
  auto rt = Runtime::start(1, 2);
  ASSERT_TRUE(rt);
  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::exception_ptr> ended;
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(
      (*rt)->io(),
      [&]() -> asio::awaitable<void> {
        auto job = [&running, released, &finished] {
          running.set_value();
          released.wait_for(std::chrono::seconds(30));
          finished = true;
        };
        co_await (*rt)->blocking().run(std::move(job));
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::promise<void> cancelled;
  asio::post((*rt)->io(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
  });
  ASSERT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The cancellation goes on to the pool's other thread, and ahead of this
  // job: once it has run, the first job's end meets it.
  EXPECT_EQ((*rt)->block_on((*rt)->blocking().run([] { return 0; })), 0);
  release.set_value();

  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(end.get());
  EXPECT_TRUE(finished);
  EXPECT_EQ((*rt)->block_on((*rt)->blocking().run([] { return 7; })), 7);
  EXPECT_TRUE((*rt)->stop());
}

// Stopping never waits past its grace for a job that is still running:
// such a job may be a docker command that runs for half an hour.
TEST(Runtime, StopGivesUpOnABlockingJobThatOutlastsTheGrace) {
  auto started = Runtime::start(2, 1);
  ASSERT_TRUE(started);
  std::unique_ptr<Runtime> rt = std::move(*started);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  asio::co_spawn(
      rt->io(),
      [&]() -> asio::awaitable<void> {
        auto job = [&running, released] {
          running.set_value();
          released.wait_for(std::chrono::seconds(30));
        };
        co_await rt->blocking().run(std::move(job));
      },
      asio::detached);
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->stop(std::chrono::milliseconds(50)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Once the job ends the runtime can go.
  release.set_value();
  rt.reset();
}

}  // namespace
