#pragma once
// Scoped changes to this test process's own environment, for tests that run
// fake programs found on PATH through the real process runner (children
// inherit the variables the fakes answer from). Single-threaded tests only.
#include <stdlib.h>

#include <optional>
#include <string>

namespace nimbrel::testing {

// Sets (or, given nullptr, removes) one variable until the end of the scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace nimbrel::testing
