#include "nimbrelctl-core/io/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/private_file.h"

namespace nimbrel::core::io {
namespace fs = std::filesystem;

Status make_dirs(const fs::path& path) {
  struct stat st;
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
  fs::path at;
  for (const fs::path& part : path) {
    at /= part;
    if (part.empty() || part == ".") continue;  // a trailing separator
    if (::mkdir(at.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask, which may take the owner's
      // own bits as well.
      if (::chmod(at.c_str(), 0700) != 0) return fail(Error::from_errno(errno));
      continue;
    }
    const int err = errno;
    // Found as it is, or made by another process just now: taken as it is.
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::from_errno(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_utf8(text)) return fail("stream did not contain valid UTF-8", ErrorKind::InvalidInput);
  return text;
}

Result<std::string> StdFileSystem::read_to_string(const fs::path& path) const {
  auto text = read_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("could not read {}", display(path))));
  return text;
}

namespace {

// The components that name a place, without empty and "." ones.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

std::string byte_count(std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  return fmt::format("{} bytes", n);
}

// `subject` names the file in the message: its path, or "it" where the
// caller names it already.
Error larger_than(std::string_view subject, std::size_t limit) {
  return Error(fmt::format("{} is larger than {}", subject, byte_count(limit)), ErrorKind::InvalidInput);
}

// Why the file `st` describes is not read, if it is not.
std::optional<Error> unfit(std::string_view subject, const struct stat& st, std::size_t limit) {
  if (!S_ISREG(st.st_mode)) {
    std::string_view what = S_ISDIR(st.st_mode)                         ? "a directory, not"
                            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not"
                            : S_ISFIFO(st.st_mode)                        ? "a FIFO, not"
                            : S_ISSOCK(st.st_mode)                        ? "a socket, not"
                            : S_ISLNK(st.st_mode)                         ? "a symbolic link, not"
                                                                          : "not";
    return Error(fmt::format("{} is {} a regular file", subject, what), ErrorKind::InvalidInput);
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return larger_than(subject, limit);
  return std::nullopt;
}

// The text of the file open at `fd`, when what was opened is a regular file
// of at most `limit` bytes: looked at again, since another file may have
// taken the place of the one looked at before the open. `subject` names the
// file in a refusal; the operating system's errors and the refusal of text
// that is not UTF-8 get `where` as their context, unless it is empty.
Result<std::string> read_opened(const Fd& fd, std::string_view subject, std::string_view where,
                                std::size_t limit) {
  auto placed = [&](Error e) { return where.empty() ? std::move(e) : std::move(e).context(std::string(where)); };
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(placed(Error::from_errno(errno)));
  if (auto problem = unfit(subject, st, limit)) return fail(std::move(*problem));
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit is enough to know that the file grew past it
  // since it was looked at.
  while (text.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(placed(Error::from_errno(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > limit) return fail(larger_than(subject, limit));
  if (!is_utf8(text)) return fail(placed(Error("stream did not contain valid UTF-8", ErrorKind::InvalidInput)));
  return text;
}

// The name of `path` when it is an entry directly in `dir` as written, as
// list_files gives them: the folder's text, a separator, a name.
std::optional<std::string_view> entry_name(const fs::path& path, const fs::path& dir) {
  std::string_view p = path.native(), d = dir.native();
  while (d.size() > 1 && d.ends_with('/')) d.remove_suffix(1);
  if (d.empty() || d == "/" || !p.starts_with(d) || p.size() <= d.size() + 1 || p[d.size()] != '/')
    return std::nullopt;
  std::string_view name = p.substr(d.size() + 1);
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  return name;
}

// Whether the real path `real` is `root` or lies below it. Real paths hold
// no "." or ".." and no repeated separator, so their text alone decides.
bool real_path_within(std::string_view real, std::string_view root) {
  if (root == "/") return real.starts_with('/');
  return real.starts_with(root) && (real.size() == root.size() || real[root.size()] == '/');
}

}  // namespace

bool lies_within(const fs::path& path, const fs::path& dir) {
  auto p = components(path), d = components(dir);
  return d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin());
}

Result<std::string> StdFileSystem::read_contained(const fs::path& root, const fs::path& path,
                                                  std::size_t limit) const {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(Error::from_errno(ec.value(), display(root)));
  // No directory: the file is resolved whole.
  return read_contained(ContainedDir{root, std::move(real_root), {}, {}}, path, limit);
}

Result<ContainedDir> StdFileSystem::resolve_contained(const fs::path& root, const fs::path& dir) const {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(Error::from_errno(ec.value(), display(root)));
  fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), display(dir)));
  return ContainedDir{root, std::move(real_root), dir, std::move(real_dir)};
}

Result<std::string> StdFileSystem::read_contained(const ContainedDir& at, const fs::path& path,
                                                  std::size_t limit) const {
  // A file directly in the resolved directory that is not itself a link
  // has that directory's real path and its own name: no resolution needed.
  // Anything else (a link, a path further down) is resolved whole.
  // The paths are compared as text: a registry may hold a hundred thousand
  // files, and splitting each path into components costs more than reading
  // the file.
  struct stat st;
  bool looked_at = false;
  std::string real;
  if (auto name = entry_name(path, at.dir); name && !at.real_dir.empty()) {
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, display(path)));
    looked_at = !S_ISLNK(st.st_mode);
    if (looked_at) real = fmt::format("{}/{}", at.real_dir.native() == "/" ? "" : at.real_dir.native(), *name);
  }
  if (real.empty()) {
    std::error_code ec;
    real = fs::canonical(path, ec).native();
    if (ec) return fail(Error::from_errno(ec.value(), display(path)));
  }
  if (!real_path_within(real, at.real_root.native()))
    return fail(fmt::format("{} leads to {}, outside {}", display(path), display(real), display(at.root)),
                ErrorKind::InvalidInput);
  // Looked at before it is opened: opening a FIFO waits for a writer, and
  // opening a device may act on it.
  if (!looked_at && ::stat(real.c_str(), &st) != 0) return fail(Error::from_errno(errno, display(path)));
  if (auto problem = unfit(display(path), st, limit)) return fail(std::move(*problem));
  // Should another file take its place meanwhile, the open neither waits
  // nor follows a link, and what was opened is looked at again.
  Fd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, display(path)));
  const std::string shown = display(path);
  return read_opened(fd, shown, shown, limit);
}

Result<std::string> StdFileSystem::read_kept(const fs::path& path, std::size_t limit, Links links) const {
  // Looked at before it is opened, as by read_contained.
  struct stat st;
  const int looked = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return fail(Error::from_errno(errno));
  if (auto problem = unfit("it", st, limit)) return fail(std::move(*problem));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0)));
  if (!fd) {
    // A link put in its place since it was looked at.
    if (errno == ELOOP && links == Links::NoFollow)
      return fail("it is a symbolic link, not a regular file", ErrorKind::InvalidInput);
    return fail(Error::from_errno(errno));
  }
  return read_opened(fd, "it", {}, limit);
}

Status StdFileSystem::write_kept(const fs::path& path, std::string_view bytes, Links links) const {
  return private_file::write(path, bytes, links);
}

Status StdFileSystem::write_atomic(const fs::path& path, std::string_view bytes) const {
  if (path.empty() || !path.has_filename() || path == path.root_path())
    return fail("path has no parent directory", ErrorKind::InvalidInput);
  fs::path parent = path.parent_path();
  if (auto made = make_dirs(parent); !made)
    return fail(std::move(made.error()).context(fmt::format("could not create {}", display(parent))));

  auto replaced = replace_file(path, bytes, ReplaceOptions{});
  if (replaced) return {};
  ReplaceFailure& f = replaced.error();
  switch (f.step) {
    case ReplaceStep::Create:
    case ReplaceStep::Write:
    case ReplaceStep::Flush:
      return fail(std::move(f.cause).context(fmt::format("could not write {}", display(f.temporary))));
    case ReplaceStep::Rename:
    case ReplaceStep::FlushDirectory:
      break;
  }
  return fail(std::move(f.cause).context(fmt::format("could not place {}", display(path))));
}

Result<bool> StdFileSystem::exists(const fs::path& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  Error e = Error::from_errno(errno);
  if (e.kind() == ErrorKind::NotFound) return false;
  return fail(std::move(e).context(fmt::format("inspecting {}", display(path))));
}

Status StdFileSystem::create_dir_all(const fs::path& path) const {
  if (auto made = make_dirs(path); !made)
    return fail(std::move(made.error()).context(fmt::format("could not create {}", display(path))));
  return {};
}

Result<std::vector<fs::path>> StdFileSystem::list_files(const fs::path& dir, std::string_view extension) const {
  std::vector<fs::path> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) {
    Error e = Error::from_errno(errno);
    if (e.kind() == ErrorKind::NotFound) return out;
    return fail(std::move(e).context(fmt::format("could not list {}", display(dir))));
  }
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path ext = fs::path(name).extension();  // ".yaml", or empty
    if (ext.empty() || !is_utf8(ext.native())) continue;
    if (std::string_view(ext.native()).substr(1) != extension) continue;
    out.push_back(dir / name);
  }
  ::closedir(d);
  // Every entry shares the folder, so comparing the texts orders them as
  // comparing the paths would, component by component, at a fraction of
  // the cost: a registry may list a hundred thousand.
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

Status StdFileSystem::remove_file(const fs::path& path) const {
  if (::unlink(path.c_str()) == 0) return {};
  Error e = Error::from_errno(errno);
  if (e.kind() == ErrorKind::NotFound) return {};
  return fail(std::move(e).context(fmt::format("could not remove {}", display(path))));
}

std::optional<std::uint64_t> StdFileSystem::free_bytes(const fs::path& path) const {
  fs::path current = path;
  struct stat st;
  while (::stat(current.c_str(), &st) != 0) {
    if (kind_from_errno(errno) != ErrorKind::NotFound) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
  struct statvfs vfs;
  if (::statvfs(current.c_str(), &vfs) != 0) return std::nullopt;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                             &bytes))
    return std::nullopt;
  return bytes;
}

}  // namespace nimbrel::core::io
