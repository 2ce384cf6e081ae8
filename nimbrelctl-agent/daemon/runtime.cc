/*
 * Worker threads sit in `run` on the shared context or on a loop of their own until `stop` ends
 * them. `start` builds the whole set, `next_loop` deals out the single-thread loops, and the
 * destructor goes through `stop` before it drops waiting tasks.
 */
#include "nimbrelctl-agent/daemon/runtime.h"

#include <fmt/format.h>

#include <system_error>

#include <boost/asio/strand.hpp>

#include "nimbrelctl-agent/spawn.h"

namespace nimbrel::agent::daemon {

Runtime::Runtime(std::size_t blocking_threads)
    : keep_running_(io_.get_executor()), blocking_(blocking_threads) {}

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t workers, std::size_t blocking_threads, std::FILE* log) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime(blocking_threads));
    auto run = [log](asio::io_context* io) {
      // Tasks report their own failures (see spawn); what still escapes is
      // a plain handler's, and it ends only itself.
      for (;;) {
        // An exception leaves the context unstopped, so `run` can be entered again without a
        // restart.
        try {
          io->run();
          return;
        } catch (...) {
          report_escaped(log, "running an event-loop handler", std::current_exception());
        }
      }
    };
    for (std::size_t i = 0; i < workers; ++i) rt->workers_.emplace_back(run, &rt->io_);
    for (std::size_t i = 0; i < workers; ++i) {
      rt->loops_.push_back(std::make_unique<Loop>());
      rt->loop_threads_.emplace_back(run, &rt->loops_.back()->io);
    }
    return rt;
  } catch (const std::system_error& e) {
    // By now unwinding has destroyed `rt`, whose destructor joined the threads already started.
    return fail(Error::from_errno(e.code().value()).context("starting the async runtime"));
  }
}

Runtime::~Runtime() {
  stop(std::chrono::milliseconds(0));
  io_.drop_waiting();
  for (auto& loop : loops_) loop->io.drop_waiting();
}

asio::any_io_executor Runtime::next_loop() {
  if (loops_.empty()) return asio::make_strand(io_);
  // With 3 loops, successive calls get 0, 1, 2, 0.
  return loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

bool Runtime::stop(std::chrono::milliseconds grace) {
  // A repeated call, such as the destructor's, returns the first outcome and ignores its own
  // `grace`.
  if (stopped_) return drained_;
  stopped_ = true;
  keep_running_.reset();
  io_.stop();
  for (auto& loop : loops_) {
    loop->keep_running.reset();
    loop->io.stop();
  }
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  for (auto& thread : loop_threads_)
    if (thread.joinable()) thread.join();
  // After the joins, no loop handler is left running to submit more jobs.
  drained_ = blocking_.stop(grace);
  return drained_;
}

}  // namespace nimbrel::agent::daemon
