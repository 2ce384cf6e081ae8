#include "nimbrelctl-core/statedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"

namespace nimbrel::core {
namespace fs = std::filesystem;
using io::display;

namespace {

constexpr const char* kConfigDirVariable = "NIMBRELCTL_CONFIG_DIR";
constexpr const char* kProbeName = ".nimbrelctl-write-probe";

// Shown wherever the fix is to move the state rather than repair it.
constexpr std::string_view kMoveAdvice =
    "    nimbrelctl agent run --config-dir ~/.nimbrelctl\n"
    "Do not use XDG_CONFIG_HOME for this: it moves agent.key too, so the node gets a new identity and loses "
    "every peer it had paired.";

// A directory of another user, or one of ours that we may not write to.
Status owner_problem(const fs::path& dir, const struct stat& st) {
  const uid_t uid = ::getuid();
  if (st.st_uid == uid && (st.st_mode & S_IWUSR) == 0)
    return fail(fmt::format("{0} is yours but not writable (mode {1:04o}).\nRestore it with:\n    chmod u+rwx {0}",
                            display(dir), st.st_mode & 07777));
  if (st.st_uid != uid)
    return fail(fmt::format(
        "{0} is owned by uid {1} but this process is uid {2}.\n"
        "This usually means it was first created by a different user — `sudo nimbrelctl …`, or a service running "
        "as root.\n"
        "Either take it back:\n    sudo chown -R {2} {0}\nor keep this node's state somewhere else:\n{3}",
        display(dir), st.st_uid, uid, kMoveAdvice));
  return {};
}

}  // namespace

Result<fs::path> config_dir(const Environment& env) {
  if (auto value = env.get(kConfigDirVariable)) {
    std::string_view text = *value;
    if (io::is_utf8(text) && !io::trim_white_space(text).empty()) return fs::path(text);
  }
  auto base = platform::config_base(env);
  if (!base)
    return fail(std::move(base.error())
                    .context(fmt::format("{} is not set either, so there is nowhere to keep this node's identity",
                                         kConfigDirVariable)));
  return *base / "nimbrelctl";
}

Status ensure_writable_dir(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Private from the moment it exists, whatever the umask: another account
    // that could write in it could put in a pin of its own. A directory this
    // process has just created is its own and writable, so it needs no probe.
    Status made = io::make_dirs(dir);
    if (made) return {};
    fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    return fail(std::move(made.error())
                    .context(fmt::format("creating {}. Its parent {} is not writable by this user.\n"
                                         "Either make it writable, or keep this node's state somewhere else:\n{}",
                                         display(dir), display(parent), kMoveAdvice)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} exists but is not a directory", display(dir)));
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, fmt::format("inspecting {}", display(dir))));
  if (auto problem = owner_problem(dir, st); !problem) return problem;

  fs::path probe = dir / kProbeName;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("{} is not writable by this user", display(dir))));
  ::close(fd);
  ::unlink(probe.c_str());  // a probe someone else already removed is fine
  return {};
}

Status existing_dir_problem(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} exists but is not a directory", display(dir)));
  return owner_problem(dir, st);
}

}  // namespace nimbrel::core
