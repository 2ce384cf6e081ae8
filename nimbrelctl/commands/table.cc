/*
 * Lays out table lines and trims text for the commands' messages. table_line measures each padded
 * column with char_count, so columns line up by characters rather than bytes; trim stands apart
 * from both.
 */
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

std::size_t char_count(std::string_view text) {
  // A UTF-8 continuation byte starts no character.
  std::size_t n = 0;
  // "é" is the bytes C3 A9; only the first counts, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string table_line(std::initializer_list<std::pair<std::string_view, std::size_t>> padded, std::string_view last) {
  std::string line;
  for (const auto& [text, width] : padded) {
    line += text;
    const std::size_t n = char_count(text);
    // Tested first because width - n is unsigned and would wrap for a longer text.
    if (n < width) line.append(width - n, ' ');
    line += "  ";
  }
  line += last;
  line += '\n';
  return line;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

}  // namespace nimbrel::cli
