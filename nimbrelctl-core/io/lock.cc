#include "nimbrelctl-core/io/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::core::io {

Result<Fd> StdFileSystem::open_lock_file(const std::filesystem::path& path, bool create) const {
  Fd file(create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : ::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return fail(Error::from_errno(errno));
  return file;
}

Result<bool> try_lock(const Fd& file) {
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return fail(Error::from_errno(errno));
}

Status lock(const Fd& file) {
  int result;
  do result = ::flock(file.get(), LOCK_EX);
  while (result != 0 && errno == EINTR);
  if (result != 0) return fail(Error::from_errno(errno));
  return {};
}

namespace {

// A directory listing that closes itself.
struct Listing {
  DIR* dir;
  explicit Listing(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir) ::close(fd);
  }
  ~Listing() {
    if (dir) ::closedir(dir);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
};

// The number a /proc entry is named with; nothing for any other name.
std::optional<pid_t> number_named(std::string_view name) {
  pid_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

Result<std::vector<std::optional<pid_t>>> processes_holding(const std::vector<std::filesystem::path>& files) {
  std::vector<std::optional<pid_t>> holders(files.size());
  // A file is known by its device and inode, whatever name opened it.
  std::vector<std::optional<std::pair<dev_t, ino_t>>> wanted(files.size());
  std::size_t left = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    if (::lstat(files[i].c_str(), &st) != 0) continue;
    wanted[i] = std::pair{st.st_dev, st.st_ino};
    ++left;
  }
  if (left == 0) return holders;

  // Each process's open files are the links in /proc/<pid>/fd; looked at
  // through the link, each is the open file itself.
  Listing processes(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!processes.dir) return fail(Error::from_errno(errno, "looking at the running processes in /proc"));
  while (const dirent* process = ::readdir(processes.dir)) {
    const auto pid = number_named(process->d_name);
    if (!pid) continue;
    const std::string fds = std::string(process->d_name) + "/fd";
    // Gone since it was listed, or another account's: not seen.
    Listing open_files(::openat(::dirfd(processes.dir), fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!open_files.dir) continue;
    while (const dirent* fd = ::readdir(open_files.dir)) {
      if (!number_named(fd->d_name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(open_files.dir), fd->d_name, &st, 0) != 0) continue;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (holders[i] || !wanted[i] || wanted[i]->first != st.st_dev || wanted[i]->second != st.st_ino) continue;
        holders[i] = *pid;
        if (--left == 0) return holders;
      }
    }
  }
  return holders;
}

}  // namespace nimbrel::core::io
