#include "nimbrelctl-core/private_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::private_file {
namespace fs = std::filesystem;
using io::display;

namespace {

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

}  // namespace

Status write(const fs::path& path, std::string_view bytes, io::Links links) {
  auto target = links == io::Links::Follow ? resolve_target(path) : Result<fs::path>(path);
  if (!target) return fail(std::move(target.error()));
  // 0600 set outright: the umask must not widen it, and the new file never
  // inherits an older file's mode.
  auto replaced = io::replace_file(*target, bytes, io::ReplaceOptions{0600, true, "secret"});
  if (replaced) return {};
  io::ReplaceFailure& f = replaced.error();
  std::string context;
  switch (f.step) {
    case io::ReplaceStep::Create:
      context = fmt::format("creating {}", display(f.temporary));
      break;
    case io::ReplaceStep::Write:
      context = fmt::format("writing {}", display(f.temporary));
      break;
    case io::ReplaceStep::Flush:
      context = fmt::format("flushing {}", display(f.temporary));
      break;
    case io::ReplaceStep::Rename:
      context = fmt::format("replacing {}", display(*target));
      break;
    case io::ReplaceStep::FlushDirectory:
      context = fmt::format("flushing {}", display(target->parent_path()));
      break;
  }
  return fail(std::move(f.cause).context(std::move(context)));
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

}  // namespace nimbrel::core::private_file
