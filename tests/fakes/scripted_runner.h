#pragma once
// A ProcessRunner for in-process tests: records every argument vector (and
// how it was run) and answers from a script. A key is the whole command
// joined by spaces, or the program and its first argument ("docker ps"), or
// the program alone, looked up in that order. Each key holds a queue; its
// last answer repeats. An unscripted command exits 0 silently.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-core/io/process.h"

namespace nimbrel::testing {

struct Ran {
  std::vector<std::string> argv;
  bool streaming = false;
  // The limits of a bounded run; nothing for the other two ways.
  std::optional<core::io::RunLimits> limits;
  bool operator==(const Ran&) const = default;
};

inline core::io::ProcessOutput exited(int code, std::string out = "", std::string err = "") {
  core::io::ProcessOutput o;
  o.code = code;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  return o;
}

class ScriptedRunner final : public core::io::ProcessRunner {
 public:
  mutable std::vector<Ran> ran;
  // Each bounded child's start and the wait for it, in the order they came:
  // "start " or "wait ", then the command joined by spaces. A bounded run
  // is a start and its wait at once.
  mutable std::vector<std::string> steps;

  void answer(const std::string& key, Result<core::io::ProcessOutput> result) {
    script_[key].push_back(std::move(result));
  }
  void answer(const std::string& key, core::io::ProcessOutput out) { answer(key, Result<core::io::ProcessOutput>(out)); }

  // Drops what was scripted for `key`.
  void forget(const std::string& key) { script_.erase(key); }

  Result<core::io::ProcessOutput> run(const std::vector<std::string>& argv) const override {
    ran.push_back({argv, false, std::nullopt});
    return next(argv);
  }
  Result<std::int32_t> run_streaming(const std::vector<std::string>& argv) const override {
    ran.push_back({argv, true, std::nullopt});
    auto r = next(argv);
    if (!r) return std::unexpected(r.error());
    return r->code;
  }
  // Answers as `run` does; a scripted TimedOut error stands for a child
  // that ran past its limit.
  Result<core::io::ProcessOutput> run_bounded(const std::vector<std::string>& argv,
                                              const core::io::RunLimits& limits) const override {
    return start_bounded(argv, limits)->wait();
  }
  // The answer is taken at the start; the wait hands it over.
  std::unique_ptr<core::io::StartedChild> start_bounded(const std::vector<std::string>& argv,
                                                        const core::io::RunLimits& limits) const override {
    ran.push_back({argv, false, limits});
    const std::string command = joined(argv, argv.size());
    steps.push_back("start " + command);
    return std::make_unique<Child>(next(argv), steps, command);
  }

  // The argument vectors run so far, each joined by single spaces.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : ran) out.push_back(joined(r.argv, r.argv.size()));
    return out;
  }

 private:
  class Child final : public core::io::StartedChild {
   public:
    Child(Result<core::io::ProcessOutput> answer, std::vector<std::string>& steps, std::string command)
        : answer_(std::move(answer)), steps_(steps), command_(std::move(command)) {}
    Result<core::io::ProcessOutput> wait() override {
      steps_.push_back("wait " + command_);
      return answer_;
    }

   private:
    Result<core::io::ProcessOutput> answer_;
    std::vector<std::string>& steps_;
    std::string command_;
  };

  mutable std::map<std::string, std::deque<Result<core::io::ProcessOutput>>> script_;

  static std::string joined(const std::vector<std::string>& argv, std::size_t count) {
    std::string line;
    for (std::size_t i = 0; i < argv.size() && i < count; ++i) line += (i ? " " : "") + argv[i];
    return line;
  }

  Result<core::io::ProcessOutput> next(const std::vector<std::string>& argv) const {
    auto it = script_.end();
    for (std::size_t words : {argv.size(), std::size_t{2}, std::size_t{1}}) {
      it = script_.find(joined(argv, words));
      if (it != script_.end()) break;
    }
    if (it == script_.end() || it->second.empty()) return core::io::ProcessOutput{};
    auto r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
};

}  // namespace nimbrel::testing
