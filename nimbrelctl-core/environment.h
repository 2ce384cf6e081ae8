#pragma once
// The process environment, read once at start-up. Nothing reads or changes
// the live environment after that: once threads run, a getenv beside a
// setenv is a data race, and a setting that changes under a running command
// is a fault waiting to happen. Whatever needs a variable takes it from a
// snapshot handed to it, and child processes get the snapshot's variables.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {

class Environment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  // No variables at all.
  Environment() = default;
  explicit Environment(Vars vars) : vars_(std::move(vars)) {}

  // This process's variables as they are now. Meant for main, once, before
  // any thread starts. Values are kept as bytes, whether or not they are
  // text; of a name given twice the first is kept, as getenv would.
  static Environment capture();

  // The value as set (even empty), or nothing when the variable is unset.
  // The bytes are not checked: callers that need text check it themselves.
  std::optional<std::string_view> get(std::string_view name) const;

  void set(std::string name, std::string value);
  void unset(std::string_view name);

  const Vars& vars() const { return vars_; }
  // "NAME=value" for every variable, in name order: a child's environment.
  std::vector<std::string> entries() const;

  bool operator==(const Environment&) const = default;

 private:
  Vars vars_;
};

}  // namespace nimbrel::core
