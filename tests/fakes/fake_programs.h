#pragma once
// The operating system's process runner with the fake programs of
// tests/fakes in place of the real ones: a program named like a fake is
// started from that folder by its full path, so a test never has to change
// this process's PATH (a live environment that threads share). Children get
// exactly the given environment; the fakes read their fixture folders and
// logs from it (NIMBREL_FAKE_DOCKER, NIMBREL_FAKE_LOG, NIMBREL_FAKE_GPU).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/process.h"
#include "tests/support/testing.h"

namespace nimbrel::testing {

class FakeProgramsRunner final : public core::io::ProcessRunner {
 public:
  explicit FakeProgramsRunner(const core::Environment& env) : real_(env) {}

  Result<core::io::ProcessOutput> run(const std::vector<std::string>& argv) const override {
    return real_.run(faked(argv));
  }
  Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const override {
    return real_.run_streaming(faked(argv));
  }
  Result<core::io::ProcessOutput> run_bounded(const std::vector<std::string>& argv,
                                              const core::io::RunLimits& limits) const override {
    return real_.run_bounded(faked(argv), limits);
  }
  std::unique_ptr<core::io::StartedChild> start_bounded(const std::vector<std::string>& argv,
                                                        const core::io::RunLimits& limits) const override {
    return real_.start_bounded(faked(argv), limits);
  }

 private:
  static std::vector<std::string> faked(std::vector<std::string> argv) {
    if (argv.empty() || argv[0].find('/') != std::string::npos) return argv;
    const std::filesystem::path fake = source_dir() / "tests/fakes" / argv[0];
    if (std::filesystem::is_regular_file(fake)) argv[0] = fake.string();
    return argv;
  }
  core::io::StdProcessRunner real_;
};

}  // namespace nimbrel::testing
