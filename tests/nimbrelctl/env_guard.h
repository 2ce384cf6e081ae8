#pragma once
// Scoped changes to the process environment, for tests of code that reads it.
#include <stdlib.h>

#include <optional>
#include <string>

namespace nimbrel::cli::testing {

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

}  // namespace nimbrel::cli::testing
