#include "nimbrelctl-core/io/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"

extern char** environ;

namespace nimbrel::core::io {
namespace {

// Owns one descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

// Starts argv with the file actions given; the program is looked up on PATH.
Result<pid_t> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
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
// the other cannot stall either side.
Status drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes) {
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
  }
  return {};
}

}  // namespace

Result<ProcessOutput> StdProcessRunner::run(const std::vector<std::string>& argv) const {
  if (argv.empty()) return fail("empty argv", ErrorKind::InvalidInput);
  auto out = make_pipe();
  if (!out) return fail(std::move(out.error()).context(fmt::format("failed to run `{}`", argv[0])));
  auto err = make_pipe();
  if (!err) return fail(std::move(err.error()).context(fmt::format("failed to run `{}`", argv[0])));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  auto pid = spawn(argv, actions.get());
  // Our copies of the write ends must go, or the reads never see the end.
  out->write.reset();
  err->write.reset();
  if (!pid) return fail(std::move(pid.error()));

  std::string out_bytes, err_bytes;
  Status drained = drain(out->read, err->read, out_bytes, err_bytes);
  // Reap the child even when reading failed, so no zombie is left.
  auto code = wait_for(*pid, argv[0]);
  if (!drained) return fail(std::move(drained.error()));
  if (!code) return fail(std::move(code.error()));
  return ProcessOutput{lossy_utf8(out_bytes), lossy_utf8(err_bytes), *code};
}

Result<std::int32_t> StdProcessRunner::run_streaming(const std::vector<std::string>& argv) const {
  if (argv.empty()) return fail("empty argv", ErrorKind::InvalidInput);
  auto pid = spawn(argv, nullptr);
  if (!pid) return fail(std::move(pid.error()));
  return wait_for(*pid, argv[0]);
}

}  // namespace nimbrel::core::io
