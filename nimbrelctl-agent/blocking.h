#pragma once
// The one way onto the pool for blocking work: docker, the device tools, the
// disk. Every task that must wait on such work hands it to a `Blocking` and
// waits without holding a thread of the event loop.
//
// There is exactly one door because the agent's shutdown depends on it: the
// pool counts every job from the moment it is handed over until it is done
// or dropped unrun, and the runtime gives what is still counted a short
// grace before the process ends without it. A job that reached the pool any
// other way would be invisible to that count, and ctrl-c would wait behind a
// docker command for as long as it runs.
//
// The agent's one real pool is owned by its runtime. Unit tests that want
// their blocking work done right where it is asked for use `InlineBlocking`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace nimbrel::agent {

class Blocking {
 public:
  virtual ~Blocking() = default;

  // Runs `job` off the event loop and resumes the caller on its own executor
  // with the job's result, or rethrows the job's exception there. A caller
  // cancelled meanwhile (the loser of a `||`) still waits for the job. With
  // g++ 12 pass a named job: a lambda written inside the co_await
  // expression is destroyed twice by that compiler.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job);

 protected:
  // Runs `job` to its end somewhere it may block, and completes after it. A
  // job the pool drops unrun (the runtime stopped) never completes.
  using Job = std::function<void()>;
  virtual boost::asio::awaitable<void> submit(Job&& job) = 0;
};

// Runs every job right where it is asked for, on the caller's thread.
class InlineBlocking final : public Blocking {
 protected:
  boost::asio::awaitable<void> submit(Job&& job) override;
};

// A fixed set of threads for blocking work, counting what is in flight so
// that its owner can stop it with a bounded grace.
class BlockingPool final : public Blocking {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for whatever still runs: stop first to leave it behind.
  ~BlockingPool() = default;

  // Takes no new job and drops those not yet started, then lets the running
  // ones finish for at most `grace`. True when none is left (the threads
  // are joined); false leaves them running, and the caller must then leave
  // in place everything the jobs may use.
  bool stop(std::chrono::milliseconds grace);

 protected:
  boost::asio::awaitable<void> submit(Job&& job) override;

 private:
  // Counts a job from its hand-over until its closure goes, on whichever
  // thread that happens (done, or dropped unrun).
  class InFlight {
   public:
    explicit InFlight(BlockingPool& pool) : pool_(&pool) { pool.in_flight_.fetch_add(1); }
    InFlight(InFlight&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight();

   private:
    BlockingPool* pool_;
  };

  // Declared before the threads, so that jobs dropped while the pool is
  // torn down can still count themselves out.
  std::mutex mu_;
  std::condition_variable idle_;
  std::atomic<std::size_t> in_flight_{0};
  boost::asio::thread_pool threads_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Blocking::run(F job) {
  using R = std::invoke_result_t<F&>;
  // The outcome lives apart from both frames: a job left running past the
  // runtime's grace may outlive the caller's.
  struct Outcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto shared_job = std::make_shared<F>(std::move(job));
  Job erased = [outcome, shared_job] {
    try {
      if constexpr (std::is_void_v<R>)
        (*shared_job)();
      else
        outcome->value.emplace((*shared_job)());
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await submit(std::move(erased));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace nimbrel::agent
