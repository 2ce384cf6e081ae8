#include "nimbrelctl-core/io/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::io {
namespace {

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "creating a pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::int32_t exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Result<std::int32_t> wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno, fmt::format("waiting for `{}`", program)));
  }
  return exit_code(status);
}

// Starts argv with the file actions and attributes given; the program is
// looked up on PATH.
Result<pid_t> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                    char* const* envp, const posix_spawnattr_t* attributes = nullptr) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], actions, attributes, args.data(), envp);
  if (rc != 0) return fail(Error::from_errno(rc, fmt::format("failed to run `{}`", argv[0])));
  return pid;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Drains both pipes together, so a child that fills one while we wait on
// the other cannot stall either side. `take` gets each read as it comes.
Status drain(Fd& out, Fd& err, const std::function<void(OutputStream, std::string_view)>& take) {
  char buf[65536];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "reading the child's output"));
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      Fd& fd = k == 0 ? out : err;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        take(k == 0 ? OutputStream::Out : OutputStream::Err, std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(Error::from_errno(errno, "reading the child's output"));
      }
    }
  }
  return {};
}

// Cuts one stream into the pieces a Relay takes.
class LineCutter {
 public:
  LineCutter(OutputStream stream, const Relay& relay) : stream_(stream), relay_(relay) {}

  void feed(std::string_view bytes) {
    held_.append(bytes);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = held_.find_first_of("\n\r", start);
      if (end != std::string::npos && end - start < kRelayPieceLimit) {
        relay_(stream_, std::string_view(held_).substr(start, end + 1 - start));
        start = end + 1;
      } else if (held_.size() - start >= kRelayPieceLimit) {
        // Cut at a character's first byte, so no character is split.
        std::size_t cut = start + kRelayPieceLimit;
        while (cut > start + 1 && (static_cast<unsigned char>(held_[cut]) & 0xC0) == 0x80) --cut;
        relay_(stream_, std::string_view(held_).substr(start, cut - start));
        start = cut;
      } else {
        break;
      }
    }
    held_.erase(0, start);
  }

  void finish() {
    if (!held_.empty()) relay_(stream_, held_);
    held_.clear();
  }

 private:
  OutputStream stream_;
  const Relay& relay_;
  std::string held_;
};

// Runs argv with its standard output and error on pipes, handing `take`
// each read, until the child has exited; gives its exit code. Standard
// input is empty unless `inherit_input`.
Result<std::int32_t> run_piped(const std::vector<std::string>& argv, char* const* envp, bool inherit_input,
                               const std::function<void(OutputStream, std::string_view)>& take) {
  if (argv.empty()) return fail("empty argv", ErrorKind::InvalidInput);
  auto out = make_pipe();
  if (!out) return fail(std::move(out.error()).context(fmt::format("failed to run `{}`", argv[0])));
  auto err = make_pipe();
  if (!err) return fail(std::move(err.error()).context(fmt::format("failed to run `{}`", argv[0])));

  FileActions actions;
  if (!inherit_input) posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  auto pid = spawn(argv, actions.get(), envp);
  // Our copies of the write ends must go, or the reads never see the end.
  out->write.reset();
  err->write.reset();
  if (!pid) return fail(std::move(pid.error()));

  Status drained = drain(out->read, err->read, take);
  // Reap the child even when reading failed, so no zombie is left.
  auto code = wait_for(*pid, argv[0]);
  if (!drained) return fail(std::move(drained.error()));
  return code;
}

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

using SteadyClock = std::chrono::steady_clock;

// "30s", or "1500ms" when the time is not a whole number of seconds.
std::string duration_text(SteadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// Reads what the pipes hold; closes a pipe at its end.
Status read_ready(const pollfd (&fds)[3], Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
  char buf[65536];
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0 || fds[k].revents == 0) continue;
    Fd& fd = k == 0 ? out : err;
    std::string& sink = k == 0 ? out_bytes : err_bytes;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      fd.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      return fail(Error::from_errno(errno, "reading the child's output"));
    }
  }
  return {};
}

// Without a pidfd (kernels before 5.3) an exit wakes nothing, so a wait
// looks at the child this often.
constexpr SteadyClock::duration kPollSlice = std::chrono::milliseconds(20);

// A child being watched: its output pipes and a descriptor that becomes
// readable the moment it exits, so one poll wakes for whichever comes
// first and nothing waits a fixed slice.
struct Watched {
  Fd out, err;
  Fd on_exit;  // -1 on a kernel without pidfd: then the wait looks every slice

  // Waits until output arrives, the child exits (when `for_exit`), or
  // `until`; reads whatever arrived.
  Status step(std::string& out_bytes, std::string& err_bytes, SteadyClock::time_point until, bool for_exit) {
    const auto now = SteadyClock::now();
    auto wait = until > now ? until - now : SteadyClock::duration::zero();
    const bool exit_seen = for_exit && on_exit.get() >= 0;
    if (for_exit && !exit_seen) wait = std::min(wait, kPollSlice);
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {exit_seen ? on_exit.get() : -1, POLLIN, 0}};
    // Rounded up: a poll that wakes a little early would spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    int ready = poll(fds, 3, static_cast<int>(ms));
    if (ready < 0) {
      if (errno == EINTR) return {};
      return fail(Error::from_errno(errno, "reading the child's output"));
    }
    return read_ready(fds, out, err, out_bytes, err_bytes);
  }
  bool pipes_open() const { return out.get() >= 0 || err.get() >= 0; }
};

// The child's wait status once it has exited, without blocking.
Result<std::optional<int>> reap_if_done(pid_t pid, const std::string& program) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return std::optional<int>(status);
  if (r == 0 || (r < 0 && errno == EINTR)) return std::optional<int>();
  return fail(Error::from_errno(errno, fmt::format("waiting for `{}`", program)));
}

// Whether the child has exited, leaving it unreaped so its id (which names
// its process group) cannot be handed to another process yet.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

Fd exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return Fd();
#endif
}

// A child whose result was known when it was asked to start.
class FinishedChild final : public StartedChild {
 public:
  explicit FinishedChild(Result<ProcessOutput> result) : result_(std::move(result)) {}
  Result<ProcessOutput> wait() override { return std::move(result_); }

 private:
  Result<ProcessOutput> result_;
};

class BoundedChild final : public StartedChild {
 public:
  BoundedChild(std::string program, pid_t pid, Watched watched, const RunLimits& limits,
               SteadyClock::time_point started)
      : program_(std::move(program)),
        pid_(pid),
        child_(std::move(watched)),
        limits_(limits),
        deadline_(started + limits.time_limit) {}
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;
  ~BoundedChild() override {
    if (reaped_) return;
    // Nobody waited: nothing may be left behind, not even a zombie. The
    // child is not reaped before the signal, so its id still names its
    // group.
    ::kill(-pid_, SIGKILL);
    (void)wait_for(pid_, program_);
  }

  Result<ProcessOutput> wait() override {
    reaped_ = true;  // one way or another, by the end of this call
    std::string out_bytes, err_bytes;
    std::optional<int> status;
    std::optional<SteadyClock::time_point> stop_reading;
    Status problem;
    while (problem) {
      const auto now = SteadyClock::now();
      if (status && (!child_.pipes_open() || now >= *stop_reading)) break;
      if (!status && now >= deadline_) break;
      problem = child_.step(out_bytes, err_bytes, status ? *stop_reading : deadline_, !status);
      if (!status && problem) {
        auto reaped = reap_if_done(pid_, program_);
        if (!reaped) problem = fail(std::move(reaped.error()));
        else if (*reaped) {
          status = **reaped;
          // Something the child started may hold the pipes open; read on for
          // a short while only.
          stop_reading = SteadyClock::now() + limits_.grace;
        }
      }
    }
    if (status) {
      if (!problem) return fail(std::move(problem.error()));
      return ProcessOutput{lossy_utf8(out_bytes), lossy_utf8(err_bytes), exit_code(*status)};
    }

    // Out of time (or the output could not be read): ask the whole group to
    // stop, and kill it when the child is still there after the grace. The
    // child is not reaped before the last signal, so its id, which names the
    // group, cannot have been handed to another process.
    ::kill(-pid_, SIGTERM);
    const auto grace_end = SteadyClock::now() + limits_.grace;
    bool exited = has_exited(pid_);
    while (!exited && SteadyClock::now() < grace_end) {
      (void)child_.step(out_bytes, err_bytes, grace_end, true);
      exited = has_exited(pid_);
    }
    // Also whatever the child left behind in its group.
    ::kill(-pid_, SIGKILL);
    (void)wait_for(pid_, program_);
    if (!problem) return fail(std::move(problem.error()));
    return fail(Error(exited ? fmt::format("`{}` ran past its time limit of {} and was stopped", program_,
                                           duration_text(limits_.time_limit))
                             : fmt::format("`{}` ran past its time limit of {} and was killed: it was still running "
                                           "{} after it was asked to stop",
                                           program_, duration_text(limits_.time_limit), duration_text(limits_.grace)),
                      ErrorKind::TimedOut));
  }

 private:
  std::string program_;
  pid_t pid_;
  Watched child_;
  RunLimits limits_;
  SteadyClock::time_point deadline_;
  bool reaped_ = false;
};

}  // namespace

std::unique_ptr<StartedChild> ProcessRunner::start_bounded(const std::vector<std::string>& argv,
                                                           const RunLimits& limits) const {
  return std::make_unique<FinishedChild>(run_bounded(argv, limits));
}

Result<std::int32_t> ProcessRunner::run_relayed(const std::vector<std::string>& argv, const Relay& relay) const {
  auto done = run(argv);
  if (!done) return fail(std::move(done.error()));
  auto relay_all = [&](OutputStream stream, std::string_view text) {
    LineCutter cutter(stream, relay);
    cutter.feed(text);
    cutter.finish();
  };
  relay_all(OutputStream::Out, done->stdout);
  relay_all(OutputStream::Err, done->stderr);
  return done->code;
}

StdProcessRunner::StdProcessRunner() = default;

StdProcessRunner::StdProcessRunner(const Environment& env) : inherit_(false), entries_(env.entries()) {
  envp_.reserve(entries_.size() + 1);
  for (auto& e : entries_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

char* const* StdProcessRunner::envp() const { return inherit_ ? environ : envp_.data(); }

Result<ProcessOutput> StdProcessRunner::run(const std::vector<std::string>& argv) const {
  std::string out_bytes, err_bytes;
  auto code = run_piped(argv, envp(), false, [&](OutputStream stream, std::string_view bytes) {
    (stream == OutputStream::Out ? out_bytes : err_bytes).append(bytes);
  });
  if (!code) return fail(std::move(code.error()));
  return ProcessOutput{lossy_utf8(out_bytes), lossy_utf8(err_bytes), *code};
}

Result<std::int32_t> StdProcessRunner::run_streaming(const std::vector<std::string>& argv) const {
  if (argv.empty()) return fail("empty argv", ErrorKind::InvalidInput);
  auto pid = spawn(argv, nullptr, envp());
  if (!pid) return fail(std::move(pid.error()));
  return wait_for(*pid, argv[0]);
}

Result<std::int32_t> StdProcessRunner::run_relayed(const std::vector<std::string>& argv, const Relay& relay) const {
  LineCutter out_lines(OutputStream::Out, relay), err_lines(OutputStream::Err, relay);
  auto code = run_piped(argv, envp(), true, [&](OutputStream stream, std::string_view bytes) {
    (stream == OutputStream::Out ? out_lines : err_lines).feed(bytes);
  });
  out_lines.finish();
  err_lines.finish();
  return code;
}

Result<ProcessOutput> StdProcessRunner::run_bounded(const std::vector<std::string>& argv,
                                                    const RunLimits& limits) const {
  return start_bounded(argv, limits)->wait();
}

std::unique_ptr<StartedChild> StdProcessRunner::start_bounded(const std::vector<std::string>& argv,
                                                              const RunLimits& limits) const {
  if (argv.empty()) return std::make_unique<FinishedChild>(fail("empty argv", ErrorKind::InvalidInput));
  const std::string& program = argv[0];
  auto out = make_pipe();
  if (!out)
    return std::make_unique<FinishedChild>(
        fail(std::move(out.error()).context(fmt::format("failed to run `{}`", program))));
  auto err = make_pipe();
  if (!err)
    return std::make_unique<FinishedChild>(
        fail(std::move(err.error()).context(fmt::format("failed to run `{}`", program))));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  // A session of its own: no controlling terminal to prompt on, and a
  // process group whose id is the child's, so one signal reaches everything
  // it started. Signals this process ignores or blocks must not protect it.
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto pid = spawn(argv, actions.get(), envp(), attributes.get());
  out->write.reset();
  err->write.reset();
  if (!pid) return std::make_unique<FinishedChild>(fail(std::move(pid.error())));
  return std::make_unique<BoundedChild>(program, *pid,
                                        Watched{std::move(out->read), std::move(err->read), exit_descriptor(*pid)},
                                        limits, SteadyClock::now());
}

}  // namespace nimbrel::core::io
