#pragma once
// The agent's asynchronous runtime: one event loop run by a fixed set of
// worker threads, and beside it a pool for blocking work (docker, the
// device tool, disk). Work that waits on a child process or the disk never
// runs on a worker thread: a launch that pulls an image for half an hour
// would otherwise hold an eighth of the agent's I/O.
//
// Beside the shared loop run loops of one thread each, for tasks that keep
// to themselves, like a browser session. On the shared loop a task's next
// step may be picked up by any of the workers, and handing it over (a
// wake-up, the loop's lock) costs more than a small reply itself; a task
// placed on a loop of its own runs every step on that loop's one thread.
// Tasks are spread over these loops in turn.
//
// Ending the runtime stops the loops and joins their workers, then gives the
// blocking work that is still running a short grace. It never waits for it
// beyond that: such work is a docker command that can take far longer, and
// the agent must exit once its server has shut down. `stop` says whether the
// pool drained; when it did not, the objects its work uses must be left
// alone, and the process ends without tearing them down.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::daemon {

namespace asio = boost::asio;

class Runtime {
 public:
  static constexpr std::size_t kWorkerThreads = 8;
  // Blocking jobs are few but long (a launch may pull an image): enough
  // threads that several can wait at once without queueing the others.
  static constexpr std::size_t kBlockingThreads = 16;
  static constexpr std::chrono::milliseconds kBlockingGrace{500};

  // Starts the workers; "starting the async runtime" over the system's
  // error when a thread cannot be created. A handler that lets an exception
  // escape onto a worker is reported on `log` and the worker goes on.
  static Result<std::unique_ptr<Runtime>> start(std::size_t workers = kWorkerThreads,
                                                std::size_t blocking_threads = kBlockingThreads,
                                                std::FILE* log = stderr);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops whatever still runs, with no grace for blocking work.
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // The one way onto the pool for blocking work, for every task of the loop
  // for as long as the loop runs.
  Blocking& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }
  // A loop of one thread for the next task that keeps to itself.
  asio::any_io_executor next_loop();

  // Runs `task` on the workers and waits for it on the calling thread, which
  // must not be one of them. Its exception is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto done = promise.get_future();
    asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e, auto... value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value)...);
    });
    return done.get();
  }

  // Stops the loop, joins the workers, and lets running blocking jobs finish
  // for at most `grace`. True when none is left; false leaves the pool's
  // threads running, and the caller must then leave everything they may use
  // in place.
  bool stop(std::chrono::milliseconds grace = kBlockingGrace);

 private:
  Runtime(std::size_t blocking_threads);

  // An event loop that can drop what waits on it without being destroyed.
  // A task on one loop may wait on another (a session on its loop for work
  // of the shared one, and the other way round), so every loop drops its
  // waiting tasks before any loop is destroyed: a dropped task may still
  // close its sockets on another loop.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void drop_waiting() { shutdown(); }
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  struct Loop {
    Loop() : io(1), keep_running(io.get_executor()) {}
    Context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
  // Declared after the loops, so that it is torn down first: a job still
  // running may use a frame of the loops' tasks, which go with the loops.
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> loop_threads_;
  bool stopped_ = false;
  bool drained_ = false;
};

}  // namespace nimbrel::agent::daemon
