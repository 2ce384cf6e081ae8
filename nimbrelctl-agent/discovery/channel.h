#pragma once
// An unbounded first-in-first-out channel between threads with one sending
// and one receiving end. Each end notices when the other is gone: the
// receiver sees the end of the stream once the sender is dropped and every
// item is taken; the sender's `send` fails once the receiver is dropped.
// Blocking waits belong on a blocking pool, never on an I/O thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbrel::agent::discovery {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool interrupted = false;
  std::function<void()> on_receiver_gone;
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Queues the item without waiting. False, and the item dropped, when the
  // receiver is gone.
  bool send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return true;
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Runs `hook` once, on the thread that drops the receiver, outside the
  // channel's lock; at once when the receiver is already gone.
  void on_receiver_gone(std::function<void()> hook) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->on_receiver_gone = std::move(hook);
        return;
      }
    }
    hook();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting as long as it takes; nothing once the sender is
  // gone and every item has been taken, or once interrupted.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return ready_locked(); });
    return take_locked();
  }

  // As recv, but nothing after `timeout` too; `closed()` tells the cases apart.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return ready_locked(); });
    return take_locked();
  }

  // True when no item will ever come again.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->interrupted || (!state_->sender_alive && state_->items.empty());
  }

  // A callable, safe from any thread and after this receiver is gone, that
  // ends the stream at once: waiting and later calls of recv give nothing.
  std::function<void()> interrupter() const {
    return [weak = std::weak_ptr<detail::ChannelState<T>>(state_)] {
      if (auto state = weak.lock()) {
        {
          std::lock_guard lock(state->mutex);
          state->interrupted = true;
        }
        state->ready.notify_all();
      }
    };
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  bool ready_locked() const { return state_->interrupted || !state_->items.empty() || !state_->sender_alive; }

  std::optional<T> take_locked() {
    if (state_->interrupted || state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  void close() {
    if (!state_) return;
    std::function<void()> hook;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      hook = std::move(state_->on_receiver_gone);
      dropped.swap(state_->items);
    }
    state_.reset();
    if (hook) hook();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace nimbrel::agent::discovery
