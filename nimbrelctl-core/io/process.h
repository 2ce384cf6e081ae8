#pragma once
// Running external programs (the docker client, git, the service manager).
// Callers get a ProcessRunner by reference and never start processes
// themselves, so tests can hand them a fake.
#include <cstdint>
#include <string>
#include <vector>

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
};

// The operating system's runner. Stateless: share one by reference.
class StdProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::vector<std::string>& argv) const override;
  Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const override;
};

}  // namespace nimbrel::core::io
