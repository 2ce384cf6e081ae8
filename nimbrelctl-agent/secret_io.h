#pragma once
// What the node key and the browser token share: random bytes straight from
// the operating system, a look at a state file that tells "absent" apart from
// "could not look", a bounded read that leaves no stray copy of a secret, and
// a first creation that two processes cannot both win.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::secret_io {

// Fills `out` from the kernel's entropy source (getrandom). Gives the
// operating system's error, without context, when it cannot.
Status fill_random(std::span<std::uint8_t> out);

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& bytes);

// The file's metadata, following symbolic links. Only "not found" gives
// nothing: any other failure (a loop of links, a folder we may not search, a
// path through a regular file) is the error "inspecting {path}", so that a
// file we cannot look at is never taken for a missing one and replaced.
Result<std::optional<struct stat>> inspect(const std::filesystem::path& path);

// The mode's permission bits that reach the group or other accounts.
inline unsigned open_to_others(const struct stat& st) { return st.st_mode & 077u; }
inline unsigned permission_bits(const struct stat& st) { return st.st_mode & 0777u; }

// Reads the whole file, but never more than `limit` bytes: a longer file
// comes back as `limit` + 1 bytes, enough for the caller to refuse it. The
// buffer is sized once, so no reallocation leaves a copy of a secret behind.
// Gives the operating system's error without context.
Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t limit);

// Creates the secret file at `path` with `bytes` unless a file (or link) is
// already there. The bytes go through the owner-only secret writer to a
// private sibling, which is then hard-linked to `path`: the link either
// makes a complete file appear or fails because another process placed its
// own first. True when ours was placed, false when one was already there
// (read that one instead). The writer's errors are returned unchanged; a
// failed link is "creating {path}".
Result<bool> create_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nimbrel::agent::secret_io
