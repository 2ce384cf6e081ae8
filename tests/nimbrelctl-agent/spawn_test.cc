/*
 * Checks that an exception escaping an asio task or handler becomes one line in a log and stops
 * nothing else. `spawn` gets an executor, a task, a phrase for what the task is doing and the log;
 * the phrase turns up in the line. Each test gives the code a temporary file, runs the work to its
 * end, then reads the file back and closes it.
 */
#include "nimbrelctl-agent/spawn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/daemon/runtime.h"
#include "tests/support/testing.h"

namespace {

namespace asio = boost::asio;
using nimbrel::agent::spawn;


// Gives up its turn a few times, so that the failing task ends while this
// one is still under way.
asio::awaitable<void> keeps_going(int& turns) {
  for (int i = 0; i < 5; ++i) {
    // Waiting on a timer that is already due still suspends the coroutine, which lets the other
    // task run; `as_tuple` returns the error code instead of throwing it.
    asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await yield.async_wait(asio::as_tuple(asio::use_awaitable));
    ++turns;
  }
}

struct Escape {
  std::string name;
  std::function<void()> thrower;
  std::string line;
};

class SpawnedTask : public ::testing::TestWithParam<Escape> {};

TEST_P(SpawnedTask, AnEscapeIsOneLineNamingWhatItWasDoingAndEndsOnlyThatTask) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  asio::io_context io;
  int turns = 0;
  bool after_throw = false;
  auto thrower = GetParam().thrower;
  auto failing = [&]() -> asio::awaitable<void> {
    // Suspends once, so that the throw comes in the middle of the loop's work and not at the start
    // of the task.
    asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await yield.async_wait(asio::as_tuple(asio::use_awaitable));
    thrower();
    after_throw = true;
  };
  spawn(io.get_executor(), keeps_going(turns), "keeping going", log);
  spawn(io.get_executor(), failing, "serving a peer connection", log);
  // Ten seconds is only a limit: `run_for` returns as soon as both tasks are done. An exception
  // that got past `spawn` would come out here.
  io.run_for(std::chrono::seconds(10));

  EXPECT_FALSE(after_throw);
  EXPECT_EQ(turns, 5);
  EXPECT_EQ(nimbrel::testing::read_back(log), GetParam().line);
  std::fclose(log);
}

// An int has no `what()`, so the second row expects a fixed text in its place.
INSTANTIATE_TEST_SUITE_P(
    Escapes, SpawnedTask,
    ::testing::Values(
        Escape{"StdException", [] { throw std::runtime_error("the frame was cut short"); },
               "nimbrelctl agent: serving a peer connection failed: the frame was cut short\n"},
        Escape{"Other", [] { throw 7; },
               "nimbrelctl agent: serving a peer connection failed: an exception that is not a std::exception\n"}),
    [](const auto& info) { return info.param.name; });

TEST(SpawnedTask, ATaskThatEndsWellSaysNothing) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  asio::io_context io;
  int turns = 0;
  spawn(io.get_executor(), keeps_going(turns), "keeping going", log);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(turns, 5);
  EXPECT_EQ(nimbrel::testing::read_back(log), "");
  std::fclose(log);
}

// A plain handler (no task around it) that throws on a worker is reported
// too, and the worker serves the next one.
TEST(RuntimeWorkers, AHandlerThatThrowsIsReportedAndTheWorkerGoesOn) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  auto runtime = std::move(nimbrel::agent::daemon::Runtime::start(1, 1, log).value());
  asio::post(runtime->io(), [] { throw std::runtime_error("a handler broke"); });
  std::promise<void> served;
  asio::post(runtime->io(), [&served] { served.set_value(); });
  // Bounded, so that a worker lost to the first handler fails the test instead of hanging it.
  EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Stopped before the log is read and closed, as the runtime was given the same FILE.
  EXPECT_TRUE(runtime->stop());
  EXPECT_EQ(nimbrel::testing::read_back(log), "nimbrelctl agent: running an event-loop handler failed: a handler broke\n");
  std::fclose(log);
}

}  // namespace
