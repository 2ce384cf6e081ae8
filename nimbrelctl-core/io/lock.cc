#include "nimbrelctl-core/io/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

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

}  // namespace nimbrel::core::io
