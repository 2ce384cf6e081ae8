/*
 * Keeps the on-disk cache of registry clones usable after a command was killed half-way. A caller
 * takes the lock with try_lock_registry_cache and holds the returned Fd; under it,
 * remove_abandoned_staging clears leftover staging directories and remove_stale_git_locks clears
 * leftover git lock files. The marker functions bracket an update, so that a reader can tell an
 * interrupted one from a finished one. Nothing is remembered in memory between calls: state lives
 * in file names, file times and the presence of files.
 */
#include "nimbrelctl-core/registry_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "nimbrelctl-core/io/lock.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"

namespace nimbrel::core {
namespace fs = std::filesystem;
using io::display;

namespace {

// Written by staging_clone_path and searched for by staging_owner, so both must keep using this
// one constant.
constexpr std::string_view kStagingMark = ".adding-";
constexpr std::string_view kGitLockSuffix = ".lock";

// Does not follow a symbolic link, so a link to a directory gives false; so does a path that is
// missing or cannot be inspected.
bool is_directory_itself(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

// ---- the cache's own lock ----

Result<fs::path> registry_cache_root(const Environment& env) {
  auto base = platform::cache_base(env);
  if (!base) return fail(std::move(base.error()));
  return *base / "nimbrelctl" / "registries";
}

// Three outcomes: an error when the lock could not be tried, an empty optional when it is held
// elsewhere, and an Fd when it was taken.
Result<std::optional<io::Fd>> try_lock_registry_cache(const io::FileSystem& files, const fs::path& root) {
  const fs::path file = root / ".lock";
  auto context = [&] { return fmt::format("locking the registry cache at {}", display(root)); };
  // The root has to exist before the lock file inside it can be opened.
  if (Status made = files.create_dir_all(root); !made) return fail(std::move(made.error()).context(context()));
  auto opened = files.open_lock_file(file, true);
  if (!opened) return fail(std::move(opened.error()).context(context()));
  auto got = io::try_lock(*opened);
  if (!got) return fail(std::move(got.error()).context(context()));
  if (!*got) return std::optional<io::Fd>();
  // The lock belongs to the open file, so moving the Fd out hands the lock to the caller; closing
  // it here would release it.
  return std::optional<io::Fd>(std::move(*opened));
}

Error registry_cache_busy(const fs::path& root) {
  return Error(fmt::format("another `nimbrelctl registry add`, `update` or `remove` is working in the registry cache "
                           "at {}; wait for it to end, then run this again",
                           display(root)));
}

// ---- what a killed add leaves ----

fs::path staging_clone_path(const fs::path& clone, pid_t pid) {
  // For the clone `/c/acme` and pid 4321 this gives `/c/.acme.adding-4321`. Staying in the same
  // parent directory lets the finished clone be renamed into place.
  return clone.parent_path() / fmt::format(".{}{}{}", clone.filename().string(), kStagingMark, pid);
}

std::optional<pid_t> staging_owner(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  // The last mark counts, since the registry's own name may contain the same text. At least one
  // character must stand between the leading dot and the mark: `.a.adding-7` has it at index 2 and
  // passes, `..adding-7` has it at 1 and does not.
  const std::size_t mark = name.rfind(kStagingMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view digits = name.substr(mark + kStagingMark.size());
  // from_chars would accept a minus sign for a signed type, so everything but digits is refused
  // first.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // A number too large for pid_t sets ec, and 0 names no process; either way the directory is not
  // taken for staging.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<fs::path> remove_abandoned_staging(const fs::path& root, const std::function<bool(pid_t)>& exists) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // A root that cannot be opened sets ec and the loop never runs. An error while advancing ends
  // it, and what was removed so far is still returned.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const auto owner = staging_owner(p.filename().native());
    // The name is tested before anything else, so an ordinary clone is passed over without a
    // process lookup.
    if (!owner || exists(*owner) || !is_directory_itself(p)) continue;
    // Kept apart from ec, so that one directory that cannot be removed does not stop the loop.
    std::error_code failed;
    fs::remove_all(p, failed);
    if (!failed) removed.push_back(p);
  }
  return removed;
}

// ---- git's own locks ----

namespace {

// How long git takes a gc.pid for a gc that may still run.
constexpr std::chrono::hours kGcPidFresh{12};

// Who runs the gc that the repository's gc.pid names, when git would take
// it for running, as `git gc` decides whether another may start: the file
// was written in the last 12 hours, and names another machine (whose
// processes cannot be looked at) or a process that exists on this one.
std::optional<std::string> running_gc(const io::FileSystem& files, const fs::path& pid_file) {
  struct stat st;
  // lstat looks at the file itself, so a `gc.pid` that is a symbolic link names no gc.
  if (::lstat(pid_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  // A file written 13 hours ago is ignored, one written 11 hours ago is read on. A time in the
  // future gives a negative age and counts as fresh.
  if (std::chrono::system_clock::now() - written > kGcPidFresh) return std::nullopt;
  // "<pid> <host>": git's own line, short.
  auto text = files.read_kept(pid_file, 4096, io::Links::NoFollow);
  if (!text) return std::nullopt;
  const std::string_view line = *text;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // From `4321 buildbox` the digits are `4321` and the host `buildbox`; the host ends at the first
  // white space, which drops the line feed.
  const std::string_view digits = line.substr(0, space);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  std::string_view host = line.substr(space + 1);
  host = host.substr(0, host.find_first_of(" \t\r\n"));
  // Zeroed, and one byte longer than gethostname is told, so the name is terminated even when it
  // was cut short.
  char here[HOST_NAME_MAX + 1] = {};
  // Without a name of its own this machine matches no host written in the file, so the gc counts
  // as running elsewhere and the locks stay.
  if (::gethostname(here, sizeof here - 1) != 0) here[0] = '\0';
  // The host is compared before the pid is looked up, because a pid says nothing about processes
  // on another machine.
  if (host != here) return fmt::format("process {} on {}", pid, io::printable(host));
  if (io::process_exists(pid)) return fmt::format("process {}", pid);
  return std::nullopt;
}

Error still_at_work(const fs::path& clone, std::string_view who) {
  return Error(fmt::format("git is still at work in {}: {}. Wait for it to end, then run this again; its lock files "
                           "are left in place",
                           display(clone), who));
}

}  // namespace

// Works in three passes: collect the lock files, make sure no git is at work, then remove. No file
// is touched until both checks have passed for the whole clone.
Result<std::vector<fs::path>> remove_stale_git_locks(const io::FileSystem& files, const fs::path& clone) {
  std::vector<fs::path> removed;
  const fs::path repository = clone / ".git";
  if (!is_directory_itself(repository)) return removed;
  std::error_code ec;
  // The default options follow no directory link, so nothing outside the
  // repository is looked at, let alone removed.
  fs::recursive_directory_iterator it(repository, ec), end;
  std::vector<fs::path> found;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!p.filename().native().ends_with(kGitLockSuffix)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) found.push_back(p);
  }
  // A partial list is not acted on: a lock file not yet seen might be the one a running git holds.
  if (ec)
    return fail(Error::from_errno(ec.value(), fmt::format("looking for git's lock files in {}", display(repository))));
  // Without lock files there is nothing to protect or remove, so the gc and process checks are
  // skipped.
  if (found.empty()) return removed;

  // A gc takes one lock after another, and may hold none at this moment.
  const fs::path gc_pid = repository / "gc.pid";
  if (auto gc = running_gc(files, gc_pid))
    return fail(still_at_work(clone, fmt::format("`git gc` runs as {}, says {}", *gc, display(gc_pid))));
  auto holders = io::processes_holding(found);
  if (!holders)
    return fail(std::move(holders.error())
                    .context(fmt::format("finding out whether git is at work in {}; its lock files are left in place",
                                         display(clone))));
  // The answer runs parallel to `found`: entry i is the process that has found[i] open, if there
  // is one.
  for (std::size_t i = 0; i < found.size(); ++i)
    if (const auto pid = (*holders)[i])
      return fail(still_at_work(clone, fmt::format("process {} holds {}", *pid, display(found[i]))));

  for (const fs::path& p : found) {
    // remove gives false without an error when the file is already gone; that is no failure, and
    // the path is still reported as removed.
    if (!fs::remove(p, ec) && ec)
      return fail(Error::from_errno(ec.value(), fmt::format("removing the stale git lock {}", display(p))));
    removed.push_back(p);
  }
  return removed;
}

// ---- the unfinished update ----

fs::path unfinished_update_marker(const fs::path& clone) { return clone / ".git" / "nimbrelctl-update-unfinished"; }

// Has to succeed before the clone's files change, or an interruption would leave a mix that
// update_unfinished cannot see.
Status mark_update_started(const io::FileSystem& files, const fs::path& clone) {
  if (!is_directory_itself(clone / ".git")) return {};
  if (Status written = files.write_atomic(unfinished_update_marker(clone),
                                          "nimbrelctl began an update of this clone and has not finished it\n");
      !written)
    return fail(std::move(written.error()).context(fmt::format("marking the update of {}", display(clone))));
  return {};
}

Status mark_update_finished(const io::FileSystem& files, const fs::path& clone) {
  if (Status removed = files.remove_file(unfinished_update_marker(clone)); !removed)
    return fail(std::move(removed.error()).context(fmt::format("ending the update of {}", display(clone))));
  return {};
}

bool update_unfinished(const io::FileSystem& files, const fs::path& clone) {
  auto present = files.exists(unfinished_update_marker(clone));
  // Only the marker's presence is asked for; the sentence written into it is never read here.
  return present && *present;
}

std::string unfinished_update_note(std::string_view name) {
  return fmt::format("an update of registry `{}` has not finished, so its recipes may mix two versions; unless one "
                     "is running now, run `nimbrelctl registry update {}`",
                     name, name);
}

}  // namespace nimbrel::core
