/*
 * Thin wrappers over getrandom, stat and OPENSSL_cleanse; the first two turn a failed system call
 * into an Error for the caller.
 */
#include "nimbrelctl-agent/secret_io.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::secret_io {
namespace fs = std::filesystem;
using core::io::display;

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may give fewer bytes than asked for, so each pass requests the rest from done
    // onwards.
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
  // errno is taken right after stat, before formatting the path could overwrite it.
  Error e = Error::from_errno(errno);
  if (e.kind() == ErrorKind::NotFound) return std::optional<struct stat>();
  return fail(std::move(e).context(fmt::format("inspecting {}", display(path))));
}

}  // namespace nimbrel::agent::secret_io
