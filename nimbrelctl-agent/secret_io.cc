#include "nimbrelctl-agent/secret_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/private_file.h"

namespace nimbrel::agent::secret_io {
namespace fs = std::filesystem;
using core::io::display;

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<std::optional<struct stat>> inspect(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  Error e = Error::from_errno(errno);
  if (e.kind() == ErrorKind::NotFound) return std::optional<struct stat>();
  return fail(std::move(e).context(fmt::format("inspecting {}", display(path))));
}

Result<std::string> read_at_most(const fs::path& path, std::size_t limit) {
  core::io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno));
  std::string out(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      wipe(out);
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

std::atomic<std::uint64_t> staging_counter{0};

void flush_directory(const fs::path& dir) {
  core::io::Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

Result<bool> create_new(const fs::path& path, std::string_view bytes) {
  std::string name = path.filename().native();
  if (name.empty() || !core::io::is_utf8(name)) name = "secret";
  fs::path staging = path.parent_path() / fmt::format(".{}.new{}.{}", name, ::getpid(), staging_counter.fetch_add(1));
  if (Status written = core::private_file::write(staging, bytes); !written) return fail(std::move(written.error()));

  // link() never replaces: of several processes creating the same file at
  // once exactly one succeeds, and the others learn it from EEXIST.
  int linked = ::link(staging.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(staging.c_str());
  if (linked == 0) {
    flush_directory(path.parent_path());
    return true;
  }
  if (link_errno == EEXIST) return false;
  return fail(Error::from_errno(link_errno, fmt::format("creating {}", display(path))));
}

}  // namespace nimbrel::agent::secret_io
