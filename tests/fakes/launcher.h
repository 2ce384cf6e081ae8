#pragma once
// A launcher that runs nothing: it records every call, one line each
// ("launch alpha", "stop alpha", "running"), with the settings and the
// thread it came with, and answers what the test set. Calls may come from
// pool threads; read what it recorded once they are done.
#include <mutex>
#include <string>
#include <vector>

#include "nimbrelctl-agent/launcher/launcher.h"
#include "tests/fakes/threads.h"

namespace nimbrel::testing {

class RecordingLauncher final : public agent::launcher::Launcher {
 public:
  template <class T>
  using Outcome = agent::launcher::Outcome<T>;
  using RunningLaunch = protocol::msg::RunningLaunch;

  Outcome<agent::launcher::Preview> preview_answer = agent::launcher::Preview{"docker run x", {"k"}};
  Outcome<agent::launcher::StartedLaunch> launch_answer =
      agent::launcher::StartedLaunch{"nimbrel-alpha", "http://localhost:8000/v1"};
  Outcome<void> stop_answer;
  Outcome<std::vector<RunningLaunch>> running_answer = std::vector<RunningLaunch>{};

  mutable std::vector<std::string> calls;
  // Of the last preview or launch.
  mutable core::ScalarMap last_settings;
  // Of the launches, stops and listings.
  mutable Threads threads;

  Outcome<agent::launcher::Preview> preview(const protocol::RecipeId&, const core::Recipe& recipe,
                                            const core::ScalarMap& settings) const override {
    record("preview " + recipe.name, settings);
    return preview_answer;
  }
  Outcome<agent::launcher::StartedLaunch> launch(const protocol::RecipeId&, const core::Recipe& recipe,
                                                 const core::ScalarMap& settings) const override {
    threads.note();
    record("launch " + recipe.name, settings);
    return launch_answer;
  }
  Outcome<void> stop(const protocol::RecipeId& recipe) const override {
    threads.note();
    record("stop " + recipe.str());
    return stop_answer;
  }
  Outcome<std::vector<RunningLaunch>> running() const override {
    threads.note();
    record("running");
    return running_answer;
  }

  // The recipes stopped so far, in order; safe while calls still come.
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (call.starts_with("stop ")) out.push_back(call.substr(5));
    }
    return out;
  }

 private:
  void record(std::string call, const core::ScalarMap* settings = nullptr) const {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
    if (settings) last_settings = *settings;
  }
  void record(std::string call, const core::ScalarMap& settings) const { record(std::move(call), &settings); }

  mutable std::mutex mu_;
};

}  // namespace nimbrel::testing
