#pragma once
// One reading of something slow to measure (a device tool, `docker info`,
// `docker ps`), shared by everyone who asks within its freshness. Every
// peer hello, listing and status wants the same few facts; measuring them
// once per asker started two or three child processes per connection, and a
// burst of connections started them all at once.
//
// `get` hands out the last reading while it is at most `max_age` old.
// Otherwise the first asker takes a new one while later askers wait for it
// and share it, so at most one measurement runs at a time. A reading's age
// counts from when it was started. `get` blocks on child processes: call it
// from the blocking pool.
//
// The event loop never blocks: `fresh` and `latest` answer at once, and
// `ask` either hands out a fresh reading or puts the asker's waiter among
// those the measurement under way answers, handing the first of them the
// measurement to run on the blocking pool. A waiter costs no thread while it
// waits, and one whose asker left is `forget`-ten with all it holds.
//
// Any thread, any number at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrelctl-core/io/clock.h"

namespace nimbrel::agent::fleet {

// How old a shared reading may be when it is handed out.
inline constexpr std::chrono::seconds kSampleLife{1};

template <class T>
class SharedSample {
 public:
  // Called once with the reading of the measurement it waited for, or with
  // nothing when that measurement failed; on the thread that measured, so
  // it must only hand the reading over, never block.
  using Waiter = std::function<void(const std::optional<T>&)>;

  // The measurement an asker was handed, to be run once on the blocking
  // pool. Dropped unrun (the pool stopped first) it answers its waiters
  // with nothing rather than leave them, and every later asker, waiting.
  class Measurement {
   public:
    Measurement(Measurement&& other) noexcept : sample_(std::exchange(other.sample_, nullptr)) {}
    Measurement& operator=(Measurement&&) = delete;
    ~Measurement() {
      if (sample_) sample_->finish(std::nullopt, 0);
    }

    void operator()() {
      if (const SharedSample* sample = std::exchange(sample_, nullptr)) sample->measure_rounds();
    }

   private:
    friend class SharedSample;
    explicit Measurement(const SharedSample* sample) : sample_(sample) {}
    const SharedSample* sample_;
  };

  // What an asker on the event loop learns at once: a reading fresh enough,
  // or its ticket among the waiters and, when no measurement was under way,
  // the one it must now have run.
  struct Asked {
    std::optional<T> fresh;
    std::uint64_t ticket = 0;
    std::optional<Measurement> measure;
  };

  // `take` measures; it may throw, which the asker that ran it gets, and
  // waiting askers then take a reading of their own (those of `get`) or get
  // nothing (those of `ask`). `clock` must outlive this object, and this
  // object every measurement it handed out.
  SharedSample(std::function<T()> take, const core::io::Clock& clock,
               core::io::Clock::Duration max_age = kSampleLife)
      : take_(std::move(take)), clock_(clock), max_age_(max_age) {}

  T get() const { return get(max_age_); }

  // As `get`, for an asker that wants a reading younger than the life the
  // others share.
  T get(core::io::Clock::Duration max_age) const {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto ready = fresh_locked(max_age)) return std::move(*ready);
      if (!taking_) break;
      const std::uint64_t seen = round_;
      done_.wait(lock, [&] { return round_ != seen; });
      // The measurement waited for is the newest there can be, however
      // long a slow tool took: measuring again for each waiter would
      // queue them all behind one another.
      if (last_ && kept_round_ == seen + 1) return last_->value;
    }
    taking_ = true;
    const auto started = clock_.now();
    const std::uint64_t epoch = epoch_;
    lock.unlock();
    std::optional<T> reading;
    std::exception_ptr failed;
    try {
      reading.emplace(take_());
    } catch (...) {
      failed = std::current_exception();
    }
    if (finish(reading, epoch, started)) measure_rounds();
    if (failed) std::rethrow_exception(failed);
    return std::move(*reading);
  }

  Asked ask(Waiter waiter) const {
    std::lock_guard lock(mu_);
    if (auto ready = fresh_locked(max_age_)) return Asked{.fresh = std::move(ready), .ticket = 0, .measure = std::nullopt};
    const std::uint64_t ticket = ++tickets_;
    waiters_.push_back(Waiting{ticket, epoch_, std::move(waiter)});
    Asked asked{.fresh = std::nullopt, .ticket = ticket, .measure = std::nullopt};
    if (!taking_) {
      taking_ = true;
      asked.measure.emplace(Measurement(this));
    }
    return asked;
  }

  // Drops the waiter of `ticket` unless it was called already; nothing of
  // it is kept.
  void forget(std::uint64_t ticket) const {
    Waiter gone;  // let go of outside the lock: it may hold anything
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return;
    gone = std::move(it->waiter);
    waiters_.erase(it);
  }

  std::optional<T> fresh() const {
    std::lock_guard lock(mu_);
    return fresh_locked(max_age_);
  }

  // The last reading kept, however old: for whoever must answer now and
  // cannot wait for a tool that may hang.
  std::optional<T> latest() const {
    std::lock_guard lock(mu_);
    if (!last_) return std::nullopt;
    return last_->value;
  }

  // The next asker measures afresh: what was read is known to have changed.
  void invalidate() const {
    std::lock_guard lock(mu_);
    last_.reset();
    ++epoch_;
  }

 private:
  struct Stamped {
    T value;
    core::io::Clock::Instant taken;
  };
  struct Waiting {
    std::uint64_t ticket;
    std::uint64_t epoch;  // the changes announced before it asked
    Waiter waiter;
  };

  std::optional<T> fresh_locked(core::io::Clock::Duration max_age) const {
    if (last_ && clock_.now() - last_->taken <= max_age) return last_->value;
    return std::nullopt;
  }

  // Measures for the round this thread holds, and again for as long as
  // waiters remain that asked after a change announced during the last one.
  // A failure is given to the waiters as nothing.
  void measure_rounds() const {
    for (;;) {
      std::uint64_t epoch = 0;
      {
        std::lock_guard lock(mu_);
        epoch = epoch_;
      }
      const auto started = clock_.now();
      std::optional<T> reading;
      try {
        reading.emplace(take_());
      } catch (...) {
      }
      if (!finish(reading, epoch, started)) return;
    }
  }

  // Ends the round: keeps the reading unless it failed or a change was
  // announced while it was taken, and answers every waiter it serves. True
  // when the caller must measure once more for the waiters still left; the
  // round then stays its own.
  bool finish(const std::optional<T>& reading, std::uint64_t epoch,
              core::io::Clock::Instant started = {}) const {
    std::vector<Waiter> answered;
    bool again = false;
    {
      std::lock_guard lock(mu_);
      ++round_;
      // A change announced while this reading was taken may not be in it:
      // it is handed to those who asked before the change, kept for nobody.
      if (reading && epoch == epoch_) {
        last_ = Stamped{*reading, started};
        kept_round_ = round_;
      }
      auto served = [&](const Waiting& w) { return !reading || w.epoch <= epoch; };
      for (auto& w : waiters_)
        if (served(w)) answered.push_back(std::move(w.waiter));
      std::erase_if(waiters_, served);
      again = !waiters_.empty();
      taking_ = again;
    }
    done_.notify_all();
    for (const auto& waiter : answered) waiter(reading);
    return again;
  }

  std::function<T()> take_;
  const core::io::Clock& clock_;
  core::io::Clock::Duration max_age_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  mutable bool taking_ = false;
  mutable std::uint64_t round_ = 0;
  mutable std::uint64_t epoch_ = 0;
  mutable std::uint64_t kept_round_ = 0;  // the round that measured `last_`
  mutable std::optional<Stamped> last_;
  mutable std::uint64_t tickets_ = 0;
  mutable std::vector<Waiting> waiters_;
};

}  // namespace nimbrel::agent::fleet
