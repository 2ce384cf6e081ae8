#pragma once
// The host facts more than one command asks for: where per-user state and
// caches live, the home directory, the host name, free disk space, the user
// ids, programs on PATH, and sending our own output to a log file. Variables
// come from the environment snapshot handed in, never from the live
// environment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::platform {

// `HOME` when it is an absolute path, else why it does not count as set:
// unset, not text, empty or relative (the error says which, and nothing of
// what HOME was wanted for).
Result<std::string> usable_home(const Environment& env);

// `XDG_CONFIG_HOME` when set to something other than white space (used
// exactly as set), else `HOME`/.config. Fails when HOME does not count as
// set ("HOME is not set, so there is nowhere to keep this node's state").
Result<std::filesystem::path> config_base(const Environment& env);
// `XDG_CACHE_HOME`, else `HOME`/.cache, by the same rules; the error names
// both variables.
Result<std::filesystem::path> cache_base(const Environment& env);

// `HOME` as set, when it counts as set, or the error of config_base.
Result<std::filesystem::path> home_dir(const Environment& env);
Result<std::string> home_string(const Environment& env);

// The operating system's host name, trimmed; else `HOSTNAME` when set and
// not empty; else `fallback`. Never fails.
std::string hostname_or(const Environment& env, std::string_view fallback);

struct PosixUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const PosixUser&, const PosixUser&) = default;
};
// The process's real user and group ids.
std::optional<PosixUser> posix_user();

// The first regular file called `name` with an execute bit in the
// directories of PATH (empty entries skipped), or nothing.
std::optional<std::filesystem::path> which(const Environment& env, std::string_view name);

// From now on standard output and standard error both append to `path`
// (created 0600, missing parents created 0700). A symbolic link at `path`
// is refused, not followed. Call once, at start-up.
Status redirect_stdio(const std::filesystem::path& path);

}  // namespace nimbrel::core::platform
