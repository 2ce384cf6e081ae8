#include "nimbrelctl-agent/token.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "nimbrelctl-agent/secret_io.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/private_file.h"

namespace nimbrel::agent::token {
namespace fs = std::filesystem;
using core::io::display;

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenLength = 2 * kTokenBytes;
// Blank padding around a token is forgiven; a file far larger than that is
// no token at all and is refused without being read whole.
constexpr std::size_t kReadLimit = 64 * 1024;

Result<std::string> load(const core::io::FileSystem& files, const fs::path& path) {
  auto bytes = files.read_secret(path, kReadLimit);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", display(path))));
  if (!core::io::is_utf8(*bytes))
    return fail(Error("stream did not contain valid UTF-8", ErrorKind::InvalidInput)
                    .context(fmt::format("reading {}", display(path))));
  std::string token(core::io::trim_white_space(*bytes));
  secret_io::wipe(*bytes);
  if (Status private_file = core::private_file::verify(path); !private_file) return fail(std::move(private_file.error()));
  if (token.size() != kTokenLength)
    return fail(fmt::format("{} does not contain a well-formed token; delete it and run `nimbrelctl agent token "
                            "--rotate`",
                            display(path)),
                ErrorKind::InvalidInput);
  return token;
}

}  // namespace

fs::path file_in(const fs::path& state_dir) { return state_dir / kFileName; }

Result<std::string> generate() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (Status filled = secret_io::fill_random(bytes); !filled)
    return fail(std::move(filled.error()).context("reading from the system CSPRNG"));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenLength);
  for (std::uint8_t b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xF]);
  }
  secret_io::wipe(bytes);
  return token;
}

Result<std::string> load_or_create(const core::io::FileSystem& files, const fs::path& state_dir) {
  fs::path path = file_in(state_dir);
  auto meta = secret_io::inspect(path);
  if (!meta) return fail(std::move(meta.error()));
  if (*meta) return load(files, path);

  if (Status made = core::io::make_dirs(state_dir); !made)
    return fail(std::move(made.error()).context(fmt::format("creating {}", display(state_dir))));
  auto token = generate();
  if (!token) return token;
  auto placed = files.create_secret(path, *token);
  if (!placed) return fail(std::move(placed.error()));
  if (*placed) return token;
  // Another process placed its token first; the agent and every browser
  // must agree on one, and that one is on disk.
  return load(files, path);
}

Result<std::string> rotate(const fs::path& state_dir) {
  auto token = generate();
  if (!token) return token;
  if (Status made = core::io::make_dirs(state_dir); !made) return fail(std::move(made.error()));
  // The writer always leaves an owner-only file, whatever the old one allowed.
  if (Status written = core::private_file::write(file_in(state_dir), *token); !written)
    return fail(std::move(written.error()));
  return token;
}

}  // namespace nimbrel::agent::token
