#include "nimbrelctl-core/io/lines.h"

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::io {
namespace {

// Calls `take` with each line; `bare_cr` also drops a carriage return that
// ends the text without a line feed after it.
template <class Take>
void each_line(std::string_view text, bool bare_cr, Take&& take) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if ((bare_cr || nl != std::string_view::npos) && line.ends_with('\r')) line.remove_suffix(1);
    take(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  each_line(text, false, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  each_line(text, true, [&](std::string_view line) {
    if (!trim_white_space(line).empty()) lines.push_back(line);
  });
  return lines;
}

}  // namespace nimbrel::core::io
