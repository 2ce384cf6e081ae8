/*
 * Picks sizes out of meminfo text: read loads the file and asks field for two keys, field finds
 * the line and its second word, and kibibytes turns that word into bytes. An empty optional passes
 * up through these steps, so a malformed line costs only the values that depend on it.
 */
#include "nimbrelctl-agent/telemetry/meminfo.h"

#include <limits>
#include <string>

#include "nimbrelctl-core/io/lines.h"

namespace nimbrel::agent::telemetry::meminfo {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::optional<std::uint64_t> kibibytes(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With n at
    // 1844674407370955161, a digit of 5 still fits and a 6 is refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n > kMax / 1024) return std::nullopt;
  return n * 1024;
}

// The second word of `line`, split at runs of white space.
std::optional<std::string_view> second_word(std::string_view line) {
  std::size_t at = 0;
  for (int word = 0;; ++word) {
    const auto b = line.find_first_not_of(kSpace, at);
    if (b == std::string_view::npos) return std::nullopt;
    // The last word has no space after it, so the npos is cut to the line's size; the next search
    // then starts at the end and finds nothing.
    const auto e = std::min(line.find_first_of(kSpace, b), line.size());
    if (word == 1) return line.substr(b, e - b);
    at = e;
  }
}

}  // namespace

std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  // A carriage return a last line keeps is white space to second_word.
  for (std::string_view line : core::io::split_lines(text)) {
    if (!line.starts_with(key)) continue;
    const auto word = second_word(line);
    return word ? kibibytes(*word) : std::nullopt;
  }
  return std::nullopt;
}

MemInfo read(const core::io::FileSystem& files, const std::filesystem::path& file) {
  const auto text = files.read_to_string(file);
  if (!text) return {};

  MemInfo info;
  info.total_bytes = field(*text, "MemTotal:");
  const auto avail = field(*text, "MemAvailable:");
  // Unsigned subtraction would wrap if available exceeded total, so that case gives 0.
  if (info.total_bytes && avail) info.used_bytes = *info.total_bytes > *avail ? *info.total_bytes - *avail : 0;
  return info;
}

bool available(const core::io::FileSystem& files, const std::filesystem::path& file) {
  // A failed lookup counts as not there.
  return files.exists(file).value_or(false);
}

}  // namespace nimbrel::agent::telemetry::meminfo
