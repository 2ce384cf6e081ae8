#pragma once
// Where this node keeps its state (agent.key, peers.json, browser.token,
// registries.yaml), and the proof that this process can keep it there,
// checked before anything is written so that every way it can fail comes
// with advice instead of a bare operating-system error.
#include <filesystem>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// NIMBRELCTL_CONFIG_DIR when set to something other than white space (used
// exactly as set), else the per-user configuration base joined with
// "nimbrelctl". Creates nothing.
Result<std::filesystem::path> config_dir(const Environment& env);

// Makes sure `dir` is a directory this process can create files in,
// creating it (and its missing ancestors) when it does not exist; `dir`
// itself is created 0700, whatever the umask. Nothing is left behind in it
// on success or failure.
Status ensure_writable_dir(const std::filesystem::path& dir);

// The checks ensure_writable_dir makes of a directory that exists, without
// creating or writing anything: not a directory, not writable by its owner,
// or owned by another user. A path that is missing or cannot be inspected
// passes.
Status existing_dir_problem(const std::filesystem::path& dir);

}  // namespace nimbrel::core
