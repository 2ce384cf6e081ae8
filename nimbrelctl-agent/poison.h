#pragma once
// A value behind a mutex that remembers a holder which left by an exception.
// Such a holder may have left the value half changed, so every later lock
// is refused and the caller treats the value as unusable instead of trusting
// it. Shared by every long-lived agent object that guards state this way.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbrel::agent {

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), entered_(other.entered_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > entered_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), entered_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int entered_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  // The value, locked; nothing when an earlier holder left by an exception.
  std::optional<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace nimbrel::agent
