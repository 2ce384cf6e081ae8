#pragma once
// System memory from the kernel's meminfo file, for machines whose
// accelerator shares the system's memory and so reports none of its own.
// Nothing here fails: what cannot be read is absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::agent::telemetry::meminfo {

inline const std::filesystem::path kPath = "/proc/meminfo";

struct MemInfo {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> used_bytes;  // total minus available, never below 0
  bool operator==(const MemInfo&) const = default;
};

// Reads the file afresh through `files` (it blocks on the file system).
// Used is present only when both "MemTotal:" and "MemAvailable:" are
// readable; an unreadable file, or one that is not UTF-8 text, gives neither.
MemInfo read(const core::io::FileSystem& files, const std::filesystem::path& file = kPath);

// The byte count on the first line that begins with `key` ("MemTotal:"):
// its second whitespace-separated word, a count of kibibytes. Only that
// first line decides, so a malformed one is absent even when a later line
// with the same key would read; so is a count too large for bytes in 64 bits.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key);

// Whether the file's metadata can be read (following links).
bool available(const core::io::FileSystem& files, const std::filesystem::path& file = kPath);

}  // namespace nimbrel::agent::telemetry::meminfo
