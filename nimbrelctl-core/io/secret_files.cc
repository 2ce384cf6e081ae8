// StdFileSystem's reading and first creation of secret files.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "nimbrelctl-core/io/atomic_write.h"
#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/private_file.h"

namespace nimbrel::core::io {
namespace fs = std::filesystem;

Result<std::string> StdFileSystem::read_secret(const fs::path& path, std::size_t limit) const {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return fail(Error::from_errno(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Shrinking in place keeps the buffer: nothing is copied.
  out.resize(got);
  return out;
}

namespace {

std::atomic<std::uint64_t> secret_staging_counter{0};

}  // namespace

Result<bool> StdFileSystem::create_secret(const fs::path& path, std::string_view bytes) const {
  std::string name = path.filename().native();
  if (name.empty() || !is_utf8(name)) name = "secret";
  fs::path staging =
      path.parent_path() / fmt::format(".{}.new{}.{}", name, ::getpid(), secret_staging_counter.fetch_add(1));
  if (Status written = private_file::write(staging, bytes); !written) return fail(std::move(written.error()));

  // link() never replaces: of several processes creating the same file at
  // once exactly one succeeds, and the others learn it from EEXIST.
  int linked = ::link(staging.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(staging.c_str());
  if (linked == 0) {
    // Best effort, as it always was: the secret is in place and complete,
    // and only a crash before the folder reaches the disk could lose it.
    (void)flush_directory_of(path);
    return true;
  }
  if (link_errno == EEXIST) return false;
  return fail(Error::from_errno(link_errno, fmt::format("creating {}", display(path))));
}

}  // namespace nimbrel::core::io
