#pragma once
// A broadcast channel between the agent's tasks and its browser sessions:
// every sender's message reaches every receiver subscribed at the time.
// The agent keeps one, of fleet events, with room for 256 messages.
//
// Nobody ever waits on a send. A receiver that falls more than `capacity`
// messages behind loses the oldest ones: its next receive reports how many
// it missed, and the one after that gives the oldest message still held. A
// slow browser thereby loses only its own events and never holds up the
// tasks that publish them or the other sessions. With no receiver at all, a
// send keeps nothing; it is no error, and senders that would do work only
// to publish its result can ask first whether anybody listens.
//
// Safe from any thread. Receivers wait on the event loop: `wait` completes
// on the receiver's executor, never on the sender's thread, so a sender is
// never made to run a session's code.
//
// The last sender may go while the event loop is being torn down: the
// state that holds it is shared by sessions, and the last session's frame
// can be destroyed after the loop has already abandoned the other sessions'
// waits. The news that the channel closed therefore reaches each receiver
// through its own executor, which drops it with everything else when the
// loop is gone, and never through a wait the loop abandoned.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::agent::events {

namespace asio = boost::asio;

// The agent's fleet-event channel holds this many messages.
inline constexpr std::size_t kFleetEventCapacity = 256;

// The receiver fell behind by `skipped` messages, which are gone.
struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};
// Nothing to take now; more may come.
struct Empty {
  bool operator==(const Empty&) const = default;
};
// Every sender is gone and every message held was taken.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using TryRecv = std::variant<T, Lagged, Empty, Closed>;
template <class T>
using Recv = std::variant<T, Lagged, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// A receiver's doorbell. It holds at most one ring, so a burst of sends
// costs the receiver one wake-up and a ring before the wait is never lost.
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct State {
  explicit State(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> held;         // the newest messages, at most `capacity`
  std::uint64_t first = 0;    // the sequence number of held.front()
  std::size_t senders = 0;
  std::vector<std::shared_ptr<Doorbell>> doorbells;  // one per live receiver

  std::uint64_t tail() const { return first + held.size(); }
  void ring_all() {
    for (const auto& bell : doorbells) bell->try_send(boost::system::error_code{});
  }
  // Rings each doorbell from its own executor, if its receiver still lives
  // by then.
  void post_ring_all() {
    for (const auto& bell : doorbells)
      asio::post(bell->get_executor(), [weak = std::weak_ptr<Doorbell>(bell)] {
        if (auto alive = weak.lock()) alive->try_send(boost::system::error_code{});
      });
  }
};

}  // namespace detail

// A fresh channel with room for `capacity` messages and no receiver yet.
template <class T>
Sender<T> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Hands `message` to every receiver subscribed now and gives how many
  // there were; with none the message is dropped.
  std::size_t send(T message) const {
    std::lock_guard lock(state_->mu);
    const std::size_t receivers = state_->doorbells.size();
    if (receivers == 0) {
      // Whoever subscribes later starts after this message anyway.
      state_->first = state_->tail() + 1;
      state_->held.clear();
      return 0;
    }
    state_->held.push_back(std::move(message));
    if (state_->held.size() > state_->capacity) {
      state_->held.pop_front();
      ++state_->first;
    }
    state_->ring_all();
    return receivers;
  }

  bool has_receivers() const {
    std::lock_guard lock(state_->mu);
    return !state_->doorbells.empty();
  }

  // A receiver of every message sent from now on, waking on `executor`.
  Receiver<T> subscribe(const asio::any_io_executor& executor) const { return Receiver<T>(state_, executor); }

 private:
  friend Sender<T> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->post_ring_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), doorbell_(std::move(other.doorbell_)), next_(other.next_) {}
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    std::erase(state_->doorbells, doorbell_);
  }

  // Takes the next message without waiting. After a Lagged the next call
  // gives the oldest message still held.
  TryRecv<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (next_ < state_->first) {
      const std::uint64_t skipped = state_->first - next_;
      next_ = state_->first;
      return Lagged{skipped};
    }
    if (next_ < state_->tail()) return state_->held[next_++ - state_->first];
    if (state_->senders == 0) return Closed{};
    return Empty{};
  }

  // Completes once something may be there to take: a send, the last sender
  // gone, or a `wake`. It may complete with nothing new; look again with
  // try_recv. One waiter at a time.
  asio::awaitable<void> wait() {
    co_await doorbell_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // Ends the current or next `wait` early. Safe from any thread; lets a
  // task that waits on this receiver and on something else be woken by the
  // other source too.
  void wake() { doorbell_->try_send(boost::system::error_code{}); }

  // The next message, lag report or end, waiting as long as it takes.
  asio::awaitable<Recv<T>> recv() {
    for (;;) {
      TryRecv<T> got = try_recv();
      if (auto* message = std::get_if<T>(&got)) co_return Recv<T>(std::move(*message));
      if (auto* lag = std::get_if<Lagged>(&got)) co_return Recv<T>(*lag);
      if (std::holds_alternative<Closed>(got)) co_return Recv<T>(Closed{});
      co_await wait();
    }
  }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> state, const asio::any_io_executor& executor)
      : state_(std::move(state)), doorbell_(std::make_shared<detail::Doorbell>(executor, 1)) {
    std::lock_guard lock(state_->mu);
    next_ = state_->tail();
    state_->doorbells.push_back(doorbell_);
  }

  std::shared_ptr<detail::State<T>> state_;
  // Shared only with a close on its way to it.
  std::shared_ptr<detail::Doorbell> doorbell_;
  std::uint64_t next_ = 0;
};

template <class T>
Sender<T> channel(std::size_t capacity) {
  return Sender<T>(std::make_shared<detail::State<T>>(capacity));
}

}  // namespace nimbrel::agent::events
