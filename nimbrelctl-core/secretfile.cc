#include "nimbrelctl-core/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::secretfile {
namespace fs = std::filesystem;
using io::display;

namespace {

// Two writes in one process never share a temporary file.
std::atomic<std::uint64_t> write_counter{0};

// The file a write replaces: a symbolic link's destination, so the link
// survives; otherwise the path itself. Only a not-found answer lets a path be
// taken as new; any other failure to inspect it stops the write.
Result<fs::path> resolve_target(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    Error e = Error::from_errno(errno);
    if (e.kind() == ErrorKind::NotFound) return path;
    return fail(std::move(e).context(fmt::format("inspecting {}", display(path))));
  }
  if (!S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A dangling link is replaced by the file itself.
  return ec ? path : resolved;
}

fs::path temporary_for(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || !io::is_utf8(name)) name = "secret";
  std::uint64_t n = write_counter.fetch_add(1);
  fs::path dir = target.parent_path();
  return (dir.empty() ? fs::path(".") : dir) / fmt::format(".{}.tmp{}.{}", name, ::getpid(), n);
}

void flush_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status write(const fs::path& path, std::string_view bytes) {
  auto target = resolve_target(path);
  if (!target) return fail(std::move(target.error()));
  fs::path tmp = temporary_for(*target);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, fmt::format("creating {}", display(tmp))));
  // Failures below remove the partial file: it holds part of a secret.
  auto abandon = [&](int errnum, std::string context) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(errnum, std::move(context)));
  };
  // The creation mode passes through the umask and an old leftover keeps
  // its own mode; set the bits outright.
  if (::fchmod(fd, 0600) != 0) return abandon(errno, fmt::format("creating {}", display(tmp)));
  if (Status w = io::write_all(fd, bytes); !w)
    return abandon(w.error().os_code(), fmt::format("writing {}", display(tmp)));
  if (::fsync(fd) != 0) return abandon(errno, fmt::format("flushing {}", display(tmp)));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, fmt::format("flushing {}", display(tmp))));
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, fmt::format("replacing {}", display(*target))));
  }
  flush_directory(target->parent_path());
  return {};
}

Status verify(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, fmt::format("inspecting {}", display(path))));
  if ((st.st_mode & 077) == 0) return {};
  return fail(Error(fmt::format("{} is readable by other accounts (mode {:o}). Another user on this machine may "
                                "already have it; rotate it with `nimbrelctl agent token --rotate`.",
                                display(path), st.st_mode & 0777),
                    ErrorKind::PermissionDenied));
}

}  // namespace nimbrel::core::secretfile
