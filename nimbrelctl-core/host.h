#pragma once
// The host facts that a translation reads, gathered once by the caller, and
// the expansion of host-variable references in recipe environment values.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

struct HostSnapshot {
  std::string home;     // the user's home directory
  std::string hf_home;  // root of the model cache on the host
  std::map<std::string, std::string> vars;  // the process environment
  // (user id, group id) the container runs as; absent where the platform has none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> user;

  // Replaces $NAME and ${NAME} references with values from `vars`; an unknown
  // name becomes nothing. Values are inserted as they are, never expanded
  // again, and a lone or doubled dollar sign stays a dollar sign.
  std::string expand(std::string_view text) const;

  // A copy whose `vars` keep only the proxy variables: the only host
  // variables a recipe may refer to, so that a recipe cannot copy a token or
  // a path from the operator's environment into a container.
  HostSnapshot with_proxy_vars_only() const;

  bool operator==(const HostSnapshot&) const = default;
};

// The host facts a launch reads, from the environment snapshot: the home
// directory, the model-cache root (HF_HOME whenever it is set, even empty,
// else HOME/.cache/huggingface), the variables that are text, and the user's
// ids. Fails only without a home directory (platform::usable_home), naming
// HF_HOME too when the model cache has no place either.
Result<HostSnapshot> host_snapshot(const Environment& env);

}  // namespace nimbrel::core
