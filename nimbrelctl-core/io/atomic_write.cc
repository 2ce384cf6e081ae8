#include "nimbrelctl-core/io/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "nimbrelctl-core/io/fd.h"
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

constexpr std::string_view kTemporaryMark = ".tmp";

fs::path temporary_name(const fs::path& target, std::string_view fallback) {
  std::string name = target.filename().native();
  if (name.empty() || !is_utf8(name)) name = fallback;
  return directory_of(target) / fmt::format(".{}{}{}.{}", name, kTemporaryMark, ::getpid(), replace_counter.fetch_add(1));
}

std::unexpected<ReplaceFailure> failure(ReplaceStep step, const fs::path& temporary, int errnum) {
  return std::unexpected(ReplaceFailure{step, temporary, Error::from_errno(errnum)});
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const fs::path& target, std::string_view bytes,
                                                 const ReplaceOptions& options) {
  fs::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    tmp = temporary_name(target, options.fallback_name);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
    if (!fd && errno != EEXIST) return failure(ReplaceStep::Create, tmp, errno);
  }
  if (!fd) return failure(ReplaceStep::Create, tmp, EEXIST);

  // Everything below removes the temporary file again when it fails.
  auto abandon = [&](ReplaceStep step, int errnum) {
    fd.reset();
    ::unlink(tmp.c_str());
    return failure(step, tmp, errnum);
  };
  if (options.exact && ::fchmod(fd.get(), options.mode) != 0) return abandon(ReplaceStep::Create, errno);
  if (Status w = write_all(fd.get(), bytes); !w) return abandon(ReplaceStep::Write, w.error().os_code());
  if (::fsync(fd.get()) != 0) return abandon(ReplaceStep::Flush, errno);
  // A failed close can be a write that never reached the disk, so it is seen.
  if (::close(fd.release()) != 0) return abandon(ReplaceStep::Flush, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(ReplaceStep::Rename, errno);

  // The rename lives in the directory: flush it too, or a crash can bring
  // the old file back after success was reported.
  if (Status flushed = flush_directory_of(target); !flushed)
    return failure(ReplaceStep::FlushDirectory, tmp, flushed.error().os_code());
  return {};
}

Status flush_directory_of(const fs::path& target) {
  Fd dir(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::from_errno(errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return fail(Error::from_errno(errno));
  return {};
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<pid_t> temporary_writer(std::string_view name) {
  // ".{name}.tmp{pid}.{n}", where {name} may itself hold ".tmp".
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTemporaryMark.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dot);
  if (!all_digits(pid_text) || !all_digits(rest.substr(dot + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

Result<std::vector<fs::path>> remove_abandoned_temporaries(const fs::path& dir,
                                                           const std::function<bool(pid_t)>& exists) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return fail(Error::from_errno(errno, fmt::format("reading {}", display(dir))));
  std::vector<fs::path> removed;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto writer = temporary_writer(name);
    if (!writer || *writer == self || exists(*writer)) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) removed.push_back(dir / name);
  }
  ::closedir(listing);
  return removed;
}

}  // namespace nimbrel::core::io
