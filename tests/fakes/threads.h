#pragma once
// Which threads called a stand-in, in order: tests check that blocking work
// never ran on the thread that runs the event loop. Safe to note from any
// thread.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class Threads {
 public:
  void note() {
    std::lock_guard lock(mu_);
    seen_.push_back(std::this_thread::get_id());
  }
  bool used(std::thread::id id) const {
    std::lock_guard lock(mu_);
    return std::ranges::find(seen_, id) != seen_.end();
  }
  // One entry a call.
  std::vector<std::thread::id> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::thread::id> seen_;
};

}  // namespace nimbrel::testing
