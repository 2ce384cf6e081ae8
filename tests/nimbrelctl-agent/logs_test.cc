// Sanitising outside text: escape sequences and control characters go,
// display-reordering characters go, and the length is capped.
#include "nimbrelctl-agent/logs.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::agent::logs {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Sanitize, Cases) {
  // One character, three bytes in UTF-8. It is added after the 2000 kept characters, so a capped
  // result is 2001 characters long.
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // An input of exactly 2000 gets the ellipsis although nothing is lost, so 1999 is the longest
  // text returned unmarked. Literals such as "\x1b" "b" are split because a hex escape would
  // otherwise take the b as another digit, and the explicit length 5 keeps the NUL inside the
  // string.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text with a tab", "a\tb c", "a\tb c"},
      {"colour codes", "\x1b[31merror\x1b[0m", "error"},
      {"control sequence with parameters", "\x1b[1;32;40mok", "ok"},
      {"control sequence without a final letter eats the rest", "a\x1b[12;", "a"},
      {"window title ended by BEL", "\x1b]0;title\x07x", "x"},
      {"operating-system command ended by ESC: the backslash stays", "\x1b]0;t\x1b\\y", "\\y"},
      {"unterminated operating-system command eats the rest", "a\x1b]0;title", "a"},
      {"ESC and the character after it", "a\x1b" "b", "a"},
      {"trailing ESC", "a\x1b", "a"},
      {"line ends are joined away", "one\r\ntwo\nthree\r", "onetwothree"},
      {"C0 controls, DEL and C1", std::string("a\0b\x01\x7f", 5) + "\u0085\u009fc", "abc"},
      {"bidirectional overrides and isolates", "a\u202eb\u2068c\u202ad\u2069e\u2066", "abcde"},
      {"right-to-left letters stay", "\u05e9\u05dc\u05d5\u05dd", "\u05e9\u05dc\u05d5\u05dd"},
      {"1999 characters unchanged", repeat("x", 1999), repeat("x", 1999)},
      {"exactly 2000 get the ellipsis", repeat("x", 2000), repeat("x", 2000) + ellipsis},
      {"5000 are cut to 2000", repeat("y", 5000), repeat("y", 2000) + ellipsis},
      {"the cap counts characters, not bytes", repeat("\u00e9", 2500), repeat("\u00e9", 2000) + ellipsis},
      {"dropped characters do not count", std::string(3000, '\0') + "0123456789", "0123456789"},
      {"escapes do not count", repeat("\x1b[0m", 1000) + repeat("z", 1999), repeat("z", 1999)},
      {"invalid UTF-8 reads as replacement", "a\xff" "b", "a\ufffd" "b"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace nimbrel::agent::logs
