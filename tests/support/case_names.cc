/*
 * Builds a case name in one pass over the text: "a, b!" with index 3 becomes a_b_3.
 */
#include "tests/support/case_names.h"

namespace nimbrel::testing {

std::string case_name(std::string_view text, std::size_t index) {
  constexpr std::size_t kMaxChars = 40;
  std::string name;
  for (char c : text) {
    if (name.size() >= kMaxChars) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) name += c;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  // Text without letters or digits leaves just the index.
  if (!name.empty() && name.back() != '_') name += '_';
  return name + std::to_string(index);
}

}  // namespace nimbrel::testing
