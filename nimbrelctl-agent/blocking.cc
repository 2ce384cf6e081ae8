#include "nimbrelctl-agent/blocking.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::agent {

namespace asio = boost::asio;

asio::awaitable<void> InlineBlocking::submit(Job&& job) {
  job();
  co_return;
}

BlockingPool::BlockingPool(std::size_t threads) : threads_(threads == 0 ? 1 : threads) {}

BlockingPool::InFlight::~InFlight() {
  if (!pool_) return;
  std::lock_guard lock(pool_->mu_);
  if (pool_->in_flight_.fetch_sub(1) == 1) pool_->idle_.notify_all();
}

asio::awaitable<void> BlockingPool::submit(Job&& job) {
  // A job that runs cannot be cut short, so its awaiter's cancellation is
  // not passed on: Asio would throw it inside the pool's own coroutine once
  // the job is done, and out of the pool's thread.
  return asio::co_spawn(
      threads_.get_executor(),
      [job = std::move(job), counted = InFlight(*this)]() mutable -> asio::awaitable<void> {
        job();
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

bool BlockingPool::stop(std::chrono::milliseconds grace) {
  // Jobs not yet started never will be; those running get the grace.
  threads_.stop();
  bool drained = false;
  {
    std::unique_lock lock(mu_);
    drained = idle_.wait_for(lock, grace, [&] { return in_flight_.load() == 0; });
  }
  if (drained) threads_.join();
  return drained;
}

}  // namespace nimbrel::agent
