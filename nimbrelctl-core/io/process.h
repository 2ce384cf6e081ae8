#pragma once
// Running external programs (the docker client, git, nvidia-smi, the service
// manager). Callers get a ProcessRunner by reference and never start
// processes themselves, so tests can hand them a fake.
//
// Every call blocks the calling thread until the child is done (a started
// child's `wait` does, where `start_bounded` only starts it). Never call
// one from an I/O thread of the event loop: the agent runs them on its
// worker pool, and there only bounded ones, so that a child that hangs
// costs a time limit, not a worker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io {

// What a captured child left behind. Both streams are decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD, so a child that prints garbage
// still yields text.
struct ProcessOutput {
  std::string stdout;
  std::string stderr;
  std::int32_t code = 0;  // the exit code; -1 when a signal ended the child
};

// How long a bounded child may take. At `time_limit` its process group is
// asked to stop (SIGTERM); one still there `grace` later is killed
// (SIGKILL). `grace` is also how long the output of a child that has exited
// is still read while something it left behind holds the pipes open.
struct RunLimits {
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(2);
  bool operator==(const RunLimits&) const = default;
};

// A bounded child that has been started and not yet waited for. Its time
// limit counts from its start. Its output is read only while it is waited
// for, so one that writes more than a pipe holds (64 KiB on Linux) pauses
// until then. A child dropped without a wait is killed with everything in
// its process group, and reaped.
class StartedChild {
 public:
  virtual ~StartedChild() = default;
  // What `run_bounded` would have returned; call it once.
  virtual Result<ProcessOutput> wait() = 0;
};

// The stream of a child that a piece of its output came from.
enum class OutputStream { Out, Err };

// Takes a relayed child's output as it comes, a line at a time: each piece
// ends with the line feed or carriage return that ended the line (a
// progress line ends in a carriage return), or is a line cut at
// kRelayPieceLimit bytes, or is what was left when the stream ended.
using Relay = std::function<void(OutputStream, std::string_view)>;
inline constexpr std::size_t kRelayPieceLimit = 4096;

// argv[0] is the program, looked up on PATH; the rest are passed unchanged,
// with no shell in between. A non-zero exit code is not an error: the caller
// decides what it means.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Standard input is empty; both output streams are captured whole. Returns
  // once the child has exited.
  virtual Result<ProcessOutput> run(const std::vector<std::string>& argv) const = 0;

  // The child inherits this process's standard input, output and error, so
  // the user watches it run; only the exit code comes back.
  virtual Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const = 0;

  // As `run_streaming`, but the child's standard output and error reach the
  // user only through `relay`, as the child writes them, so that what it
  // passes on from elsewhere (a git server's messages) can be made safe to
  // print first. Standard input is inherited. The default runs the child
  // with `run` and relays what it left once it has exited: a runner that
  // can do better says so.
  virtual Result<std::int32_t> run_relayed(const std::vector<std::string>& argv, const Relay& relay) const;

  // As `run`, but the child runs in a session and process group of its own,
  // without a controlling terminal (so it cannot prompt, and a stop reaches
  // whatever it started), and within `limits`. A child that outlives the
  // time limit is an error of kind TimedOut that names the program, the
  // limit and whether it had to be killed; its output is dropped.
  virtual Result<ProcessOutput> run_bounded(const std::vector<std::string>& argv, const RunLimits& limits) const = 0;

  // As `run_bounded`, but returns once the child is started, so that several
  // can run side by side before the caller waits for each. Never null; a
  // child that could not be started gives its error from `wait`. This one
  // runs the child to its end before it returns: a runner that can do
  // better says so.
  virtual std::unique_ptr<StartedChild> start_bounded(const std::vector<std::string>& argv,
                                                      const RunLimits& limits) const;
};

// The operating system's runner. Immutable once built: share one by
// reference between threads.
class StdProcessRunner final : public ProcessRunner {
 public:
  // Children inherit this process's environment.
  StdProcessRunner();
  // Children get exactly `env`'s variables (programs are still looked up on
  // this process's PATH).
  explicit StdProcessRunner(const Environment& env);
  // The environment block points into this object.
  StdProcessRunner(const StdProcessRunner&) = delete;
  StdProcessRunner& operator=(const StdProcessRunner&) = delete;

  Result<ProcessOutput> run(const std::vector<std::string>& argv) const override;
  Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const override;
  Result<std::int32_t> run_relayed(const std::vector<std::string>& argv, const Relay& relay) const override;
  Result<ProcessOutput> run_bounded(const std::vector<std::string>& argv, const RunLimits& limits) const override;
  std::unique_ptr<StartedChild> start_bounded(const std::vector<std::string>& argv,
                                              const RunLimits& limits) const override;

 private:
  char* const* envp() const;

  bool inherit_ = true;
  std::vector<std::string> entries_;
  std::vector<char*> envp_;
};

}  // namespace nimbrel::core::io
