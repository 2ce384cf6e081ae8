#pragma once
// The registry cache on disk (`<cache base>/nimbrelctl/registries`): the
// clones of the git registries, and what the registry commands keep beside
// them so that a command killed half-way leaves nothing that traps the next
// one.
//
// - One lock for the whole cache, `.lock` at its root, held by `registry
//   add`, `update` and `remove` for as long as they run. git guards a
//   repository with lock files of its own, but a git killed mid-run leaves
//   them behind and every later git in that clone then refuses to start.
//   While this program's lock is held no git of ours runs in the cache
//   (none outlives its command: git_command in remote_registries.h), so a
//   git lock file found in a clone is stale, and is removed, unless a git
//   that the user started is at work there: one that holds a lock file
//   open, or a gc that `gc.pid` names.
// - A marker in a clone's `.git` while an update changes its files: written
//   once the fetch has succeeded and before the reset, removed once the
//   reset has succeeded. A clone that has it may hold a mix of two commits'
//   files, and the listings say so. A fetch alone never touches them.
// - `registry add` clones into `.NAME.adding-PID` and renames it into place.
//   One whose process is gone is debris of a killed add, and is removed.
//
// The lock is a flock (io/lock.h), so the kernel drops it when its holder
// dies: a killed command never leaves the cache locked.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// This user's registry cache: `nimbrelctl/registries` in the platform's
// cache base, whose error comes back unchanged.
Result<std::filesystem::path> registry_cache_root(const Environment& env);

// Takes the cache's lock at `root` without waiting, making the root (each
// directory this user's alone) and the lock file when they are missing.
// Nothing when another open file holds it. Release it by dropping the Fd.
Result<std::optional<io::Fd>> try_lock_registry_cache(const io::FileSystem& files, const std::filesystem::path& root);

// The refusal of a registry command that found the cache locked.
Error registry_cache_busy(const std::filesystem::path& root);

// Where `registry add` run by process `pid` clones before the clone is moved
// to `clone`: a sibling no registry name can have (a name never starts with
// a dot).
std::filesystem::path staging_clone_path(const std::filesystem::path& clone, pid_t pid);

// The process id in the name of a staging directory; nothing for any other
// name.
std::optional<pid_t> staging_owner(std::string_view name);

// Removes, from `root` alone, every staging directory whose process
// `exists` says is gone, and gives their paths. Call it with the cache's
// lock held. A directory of a live process is kept: it may be an add of a
// version that took no lock. A root that does not exist holds none; what
// cannot be inspected or removed is left where it is.
std::vector<std::filesystem::path> remove_abandoned_staging(
    const std::filesystem::path& root, const std::function<bool(pid_t)>& exists = io::process_exists);

// Removes every git lock file (a regular file whose name ends in ".lock")
// below the clone's `.git` directory and gives their paths. Call it with
// the cache's lock held. Nothing is followed through a symbolic link, and a
// clone whose `.git` is not a directory has none. None is removed while a
// git may still be at work in the clone: while a running process has one
// of them open (io::processes_holding), or while the repository's `gc.pid`
// names a gc that git itself would take for running (written in the last
// 12 hours, naming another machine or a process that exists on this one).
// Then, or when the processes cannot be looked at, or when a file cannot
// be removed, the error says so.
Result<std::vector<std::filesystem::path>> remove_stale_git_locks(const io::FileSystem& files,
                                                                  const std::filesystem::path& clone);

// The marker of an update in progress in `clone`.
std::filesystem::path unfinished_update_marker(const std::filesystem::path& clone);

// Marks the clone before its update changes its files. A clone without a
// `.git` directory gets no marker: there is no repository for git to
// change, and its update fails at once.
Status mark_update_started(const io::FileSystem& files, const std::filesystem::path& clone);
// Removes the marker once the update has succeeded.
Status mark_update_finished(const io::FileSystem& files, const std::filesystem::path& clone);
// Whether an update of the clone began and has not finished (it runs now,
// or was interrupted). A marker that cannot be looked at counts as absent.
bool update_unfinished(const io::FileSystem& files, const std::filesystem::path& clone);

// What the listings say about registry `name` while its update is
// unfinished (one line, no line feed).
std::string unfinished_update_note(std::string_view name);

}  // namespace nimbrel::core
