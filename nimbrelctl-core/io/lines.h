#pragma once
// Splitting what a child printed (docker, ifconfig, networksetup) or a
// container's arguments into lines, one way everywhere.
#include <string_view>
#include <vector>

namespace nimbrel::core::io {

// Lines split at line feeds, a carriage return before one dropped; a last
// line without a line feed counts, and no empty line follows a final one.
// The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The lines that hold anything but white space, in order, each without its
// line end (a carriage return is dropped from the last line too).
std::vector<std::string_view> non_blank_lines(std::string_view text);

}  // namespace nimbrel::core::io
