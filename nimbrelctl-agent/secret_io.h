#pragma once
// What the node key and the browser token share: random bytes straight from
// the operating system, a look at a state file that tells "absent" apart from
// "could not look", and wiping. Their bounded read and their first creation
// are the file system's (core::io::FileSystem), so tests can stand in for
// them.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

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

}  // namespace nimbrel::agent::secret_io
