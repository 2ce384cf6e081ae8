#pragma once
// A time limit over operations that have no deadline of their own (a TLS
// handshake, reading frames, accepting): when the time is up it closes what
// they wait on, so they fail at once and their owner can say why. Closing
// works the same for a socket, a TLS stream over it and an acceptor, and
// needs no support for cancellation from the operations themselves.
//
// The expiry runs on the executor given, so whoever owns the watched
// objects must run on that same executor (a strand, or a single-threaded
// runtime): a socket must not be closed while another thread uses it.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nimbrel::agent::peer {

class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> on_expiry)
      : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {
    state_->timer.expires_after(limit);
    // The wait holds the state, so an expiry that is already queued when the
    // watchdog goes away finds a cleared callback rather than a dangling one.
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->on_expiry) return;
      state->expired = true;
      std::exchange(state->on_expiry, nullptr)();
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { disarm(); }

  // Whether the time ran out (and the callback ran).
  bool expired() const { return state_->expired; }

  // Stops watching; the callback will not run.
  void disarm() {
    state_->on_expiry = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, std::function<void()> callback)
        : timer(std::move(executor)), on_expiry(std::move(callback)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::agent::peer
