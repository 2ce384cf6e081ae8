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
// counts from when it was started. `get`
// blocks on child processes: call it from the blocking pool. `fresh` and
// `latest` never block and are for the event loop, which then needs no pool
// at all.
//
// Any thread, any number at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "nimbrelctl-core/io/clock.h"

namespace nimbrel::agent::fleet {

// How old a shared reading may be when it is handed out.
inline constexpr std::chrono::seconds kSampleLife{1};

template <class T>
class SharedSample {
 public:
  // `take` measures; it may throw, which the asker that ran it gets, and
  // waiting askers then take a reading of their own. `clock` must outlive
  // this object.
  SharedSample(std::function<T()> take, const core::io::Clock& clock,
               core::io::Clock::Duration max_age = kSampleLife)
      : take_(std::move(take)), clock_(clock), max_age_(max_age) {}

  T get() const {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto ready = fresh_locked()) return std::move(*ready);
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
    try {
      reading.emplace(take_());
    } catch (...) {
      finish(std::nullopt, started, epoch);
      throw;
    }
    finish(reading, started, epoch);
    return std::move(*reading);
  }

  std::optional<T> fresh() const {
    std::lock_guard lock(mu_);
    return fresh_locked();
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

  std::optional<T> fresh_locked() const {
    if (last_ && clock_.now() - last_->taken <= max_age_) return last_->value;
    return std::nullopt;
  }

  void finish(const std::optional<T>& reading, core::io::Clock::Instant started, std::uint64_t epoch) const {
    {
      std::lock_guard lock(mu_);
      taking_ = false;
      ++round_;
      // A change announced while this reading was taken may not be in it:
      // it is handed to its own asker but kept for nobody else.
      if (reading && epoch == epoch_) {
        last_ = Stamped{*reading, started};
        kept_round_ = round_;
      }
    }
    done_.notify_all();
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
};

}  // namespace nimbrel::agent::fleet
