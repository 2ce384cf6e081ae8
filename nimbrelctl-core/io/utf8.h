#pragma once
// Turning bytes from the outside (child output, file names) into text.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbrel::core::io {

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8, with each maximal ill-formed subsequence replaced by one
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end. Bytes
// that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// A path as it appears in messages: its bytes, with invalid UTF-8 shown as
// replacement characters.
std::string display(const std::filesystem::path& path);

}  // namespace nimbrel::core::io
