#include "nimbrelctl-core/io/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/utf8.h"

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
  std::stable_sort(out.begin(), out.end());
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
