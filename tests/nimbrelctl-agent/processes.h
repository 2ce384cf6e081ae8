#pragma once
// Real concurrent processes for the tests of what must hold across processes
// (file locks, first creation of a secret). Children are forked, wait at a
// shared start line so that they really run at once, report through their
// exit status, and are reaped within a time limit.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class StartedTogether {
 public:
  StartedTogether() {
    if (::pipe(gate_) != 0) gate_[0] = gate_[1] = -1;
  }
  StartedTogether(const StartedTogether&) = delete;
  StartedTogether& operator=(const StartedTogether&) = delete;
  ~StartedTogether() {
    release();
    for (pid_t pid : children_) reap(pid, std::chrono::seconds(1));
    if (gate_[0] >= 0) ::close(gate_[0]);
  }

  // Forks a child that waits for `release` and then exits with `body`'s
  // result. The child never returns into the test framework.
  void spawn(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate_[1]);
      pollfd p{gate_[0], POLLIN, 0};
      // The parent closing its end (or dying) opens the gate.
      if (::poll(&p, 1, 30'000) != 1) ::_exit(90);
      ::_exit(body());
    }
    if (pid > 0) children_.push_back(pid);
  }

  void release() {
    if (gate_[1] >= 0) ::close(gate_[1]);
    gate_[1] = -1;
  }

  // Releases the children and gives each one's exit status (-1 for a child
  // that was killed or had to be killed after `limit`).
  std::vector<int> wait_all(std::chrono::seconds limit) {
    release();
    std::vector<int> statuses;
    for (pid_t pid : children_) statuses.push_back(reap(pid, limit));
    children_.clear();
    return statuses;
  }

 private:
  static int reap(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (r < 0) return -1;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  int gate_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

}  // namespace nimbrel::testing
