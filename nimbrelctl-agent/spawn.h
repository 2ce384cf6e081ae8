#pragma once
// Starting a task that nobody awaits: a connection's, or a periodic one.
// Whatever it lets escape ends that task alone and leaves one line in the
// agent's log, naming what the task was doing; the loop and every other task
// go on. Nothing is spawned with Asio's `detached`, which would drop the
// failure without a word.
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace nimbrel::agent {

// Writes "nimbrelctl agent: {doing} failed: {what}" as one line to `log`,
// in one write, so that lines from several threads never interleave.
void report_escaped(std::FILE* log, std::string_view doing, std::exception_ptr error);

// Spawns `task` (an awaitable, or a function that makes one, as for
// co_spawn) on `executor`. `doing` says what it does in the words of the
// log line ("serving a peer connection") and must outlive the task; a string
// literal does.
template <class Executor, class Task>
void spawn(const Executor& executor, Task&& task, const char* doing, std::FILE* log) {
  boost::asio::co_spawn(executor, std::forward<Task>(task), [doing, log](std::exception_ptr error, auto&&...) {
    if (error) report_escaped(log, doing, error);
  });
}

}  // namespace nimbrel::agent
