#pragma once
// Plain-text tables and lines of the user commands: every column but the
// last padded to its width, two spaces between columns, a longer value never
// cut.
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::cli {

// One table line with its line feed: each (text, width) pair padded with
// spaces to `width` characters, then `last` as it is.
std::string table_line(std::initializer_list<std::pair<std::string_view, std::size_t>> padded, std::string_view last);

// A progress word that a later step completes is on the terminal before
// that step runs.
using core::io::write_out;

// The characters of UTF-8 `text`, as a person counts what they see or
// typed, not its bytes.
std::size_t char_count(std::string_view text);

// White space (ASCII) removed from both ends.
std::string_view trim(std::string_view text);

}  // namespace nimbrel::cli
