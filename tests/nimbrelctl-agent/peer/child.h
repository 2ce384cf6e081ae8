#pragma once
// Child processes for the tests that talk to independent tools (openssl's
// s_client and s_server, Python's hashlib): standard output and standard
// error merged into one pipe that the test reads with a deadline, standard
// input a pipe the test may keep open. A child still running when the
// object goes away is killed and reaped; nothing here waits without a limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    close_stdin();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads output until it holds `needle` or `limit` passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (!read_some(deadline)) return output_.find(needle) != std::string::npos;
    }
    return true;
  }

  // The exit status once the child has ended, within `limit`; otherwise it
  // is killed and the result is empty.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    while (pid_ > 0 && !status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  const std::string& output() const { return output_; }

 private:
  // False at the end of output or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EAGAIN) return true;
    ::close(out_);
    out_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

struct ToolRun {
  std::optional<int> status;  // empty when it had to be killed
  std::string output;
};

// Runs a one-shot tool to its end, for at most `limit`.
inline ToolRun run_tool(std::vector<std::string> argv, const std::filesystem::path& cwd,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Child c(std::move(argv), cwd);
  c.close_stdin();
  auto status = c.wait_exit(limit);
  return {status, c.output()};
}

}  // namespace nimbrel::testing
