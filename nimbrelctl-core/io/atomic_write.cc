#include "nimbrelctl-core/io/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::io {
namespace fs = std::filesystem;

namespace {

// One counter for every replace in the process: with the process id it makes
// each temporary name unique.
std::atomic<std::uint64_t> replace_counter{0};

// A leftover of a killed writer whose process id has come round again is
// skipped, not reused; a directory full of them is an error, not a loop.
constexpr int kNameAttempts = 16;

fs::path directory_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

fs::path temporary_name(const fs::path& target, std::string_view fallback) {
  std::string name = target.filename().native();
  if (name.empty() || !is_utf8(name)) name = fallback;
  return directory_of(target) / fmt::format(".{}.tmp{}.{}", name, ::getpid(), replace_counter.fetch_add(1));
}

std::unexpected<ReplaceFailure> failure(ReplaceStep step, const fs::path& temporary, int errnum) {
  return std::unexpected(ReplaceFailure{step, temporary, Error::from_errno(errnum)});
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                 const ReplaceOptions& options) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    tmp = temporary_name(target, options.fallback_name);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0 && errno != EEXIST) return failure(ReplaceStep::Create, tmp, errno);
  }
  if (fd < 0) return failure(ReplaceStep::Create, tmp, EEXIST);

  // Everything below removes the temporary file again when it fails.
  auto abandon = [&](ReplaceStep step, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failure(step, tmp, errnum);
  };
  if (options.exact && ::fchmod(fd, options.mode) != 0) return abandon(ReplaceStep::Create, errno);
  if (Status w = write_all(fd, bytes); !w) return abandon(ReplaceStep::Write, w.error().os_code());
  if (::fsync(fd) != 0) return abandon(ReplaceStep::Flush, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(ReplaceStep::Flush, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(ReplaceStep::Rename, errno);

  // The rename lives in the directory: flush it too, or a crash can bring
  // the old file back after success was reported.
  const fs::path dir = directory_of(target);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return failure(ReplaceStep::FlushDirectory, tmp, errno);
  int synced = ::fsync(dir_fd);
  int sync_errno = errno;
  ::close(dir_fd);
  // EINVAL: a file system that cannot flush a directory; nothing more to do.
  if (synced != 0 && sync_errno != EINVAL) return failure(ReplaceStep::FlushDirectory, tmp, sync_errno);
  return {};
}

}  // namespace nimbrel::core::io
