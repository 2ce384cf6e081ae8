/*
 * Finds per-user directories, the host name and programs, and points the process's output at a log
 * file. Lookups of HOME pass through layers: env_text rejects missing or non-UTF-8 values,
 * usable_home also rejects empty and relative ones, and home_text adds the message about the
 * node's state. config_base and cache_base turn to HOME only when their XDG variable gives nothing
 * usable.
 */
#include "nimbrelctl-core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::platform {
namespace fs = std::filesystem;
using io::display;

namespace {

// The value of an environment variable, or why it cannot be used.
Result<std::string> env_text(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  // Not ErrorKind::NotFound: a missing variable says nothing about a file.
  if (!value) return fail("environment variable not found");
  std::string text(*value);
  if (!io::is_utf8(text)) return fail("environment variable was not valid UTF-8", ErrorKind::InvalidInput);
  return text;
}

}  // namespace

// An empty or relative HOME would put this node's identity under whatever
// directory a command runs in.
Result<std::string> usable_home(const Environment& env) {
  auto home = env_text(env, "HOME");
  if (!home) return home;
  if (home->empty()) return fail("environment variable is empty");
  if (!fs::path(*home).is_absolute())
    return fail(fmt::format("environment variable is the relative path {:?}", *home), ErrorKind::InvalidInput);
  return home;
}

namespace {

Result<std::string> home_text(const Environment& env) {
  auto home = usable_home(env);
  if (!home)
    return fail(std::move(home.error()).context("HOME is not set, so there is nowhere to keep this node's state"));
  return home;
}

std::optional<fs::path> xdg_dir(const Environment& env, std::string_view variable) {
  // Trimming only decides whether the value is blank; the path keeps its surrounding white space.
  // A variable that is unset, blank or not UTF-8 gives nothing, so the caller falls back to HOME
  // instead of failing.
  if (auto xdg = env_text(env, variable); xdg && !io::trim_white_space(*xdg).empty()) return fs::path(*xdg);
  return std::nullopt;
}

}  // namespace

Result<fs::path> config_base(const Environment& env) {
  if (auto xdg = xdg_dir(env, "XDG_CONFIG_HOME")) return *xdg;
  auto home = home_text(env);
  if (!home) return fail(std::move(home.error()));
  return fs::path(*home) / ".config";
}

Result<fs::path> cache_base(const Environment& env) {
  if (auto xdg = xdg_dir(env, "XDG_CACHE_HOME")) return *xdg;
  // usable_home rather than home_text, so that the error does not also carry the text about the
  // node's state.
  auto home = usable_home(env);
  if (!home)
    return fail(std::move(home.error())
                    .context("neither XDG_CACHE_HOME nor HOME is set, so there is nowhere to keep this node's cache"));
  return fs::path(*home) / ".cache";
}

Result<fs::path> home_dir(const Environment& env) {
  auto home = home_text(env);
  if (!home) return fail(std::move(home.error()));
  return fs::path(*home);
}

Result<std::string> home_string(const Environment& env) { return home_text(env); }

std::string hostname_or(const Environment& env, std::string_view fallback) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    // A name too long for the buffer may be cut off without a terminator, and the string_view
    // below needs one.
    buf[sizeof buf - 1] = '\0';
    std::string_view name(buf);
    if (io::is_utf8(name)) {
      std::string_view trimmed = io::trim_white_space(name);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  if (auto name = env_text(env, "HOSTNAME"); name && !name->empty()) return *name;
  return std::string(fallback);
}

std::optional<PosixUser> posix_user() {
  return PosixUser{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
}

std::optional<fs::path> which(const Environment& env, std::string_view name) {
  auto path = env.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current directory. With PATH `/a::/b`, only /a and /b are
    // searched.
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      struct stat st;
      // stat follows links, so a link to an executable file counts and the link's own path is
      // returned. One execute bit is enough, whether or not it applies to this user.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Status redirect_stdio(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (auto made = io::make_dirs(parent); !made)
    return fail(std::move(made.error()).context(fmt::format("creating {}", display(parent))));
  // A link in the log's place, where another account may write, would
  // have the agent append to whatever file of this user's it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a link.
  if (fd < 0 && errno == ELOOP)
    return fail(fmt::format("{} is a symbolic link, and the log is not written through one: whoever can make it "
                            "can point it at any file of yours. Remove the link, or choose another log file.",
                            display(path)));
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("opening {}", display(path))));
  // The copies do not inherit O_CLOEXEC from a different descriptor, so programs started later can
  // still write to the log.
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    // close may overwrite errno, so dup2's error is saved first.
    int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "redirecting output"));
  }
  // The file stays open for the life of the process (through fds 1 and 2);
  // the original descriptor is not needed.
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
  return {};
}

}  // namespace nimbrel::core::platform
