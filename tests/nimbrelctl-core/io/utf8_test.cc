// Text from outside made safe to show on a terminal.
#include "nimbrelctl-core/io/utf8.h"

#include <gtest/gtest.h>

namespace nimbrel::core::io {
namespace {

TEST(Printable, EscapesWhatATerminalActsOnAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"org/model-1.5 café 日本 \u00a0\u200f", "org/model-1.5 café 日本 \u00a0\u200f"},  // shown as they are
      {"\x1b[2J\x1b[Hdocker run", "\\x1b[2J\\x1b[Hdocker run"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \u0085 \u009b", "c1 \\xc2\\x85 \\xc2\\x9b"},
      // Every bidirectional embedding, override and isolate, and the
      // neighbours that are not one.
      {"\u2029\u202a\u202b\u202c\u202d\u202e\u202f", "\u2029\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac"
                                                     "\\xe2\\x80\\xad\\xe2\\x80\\xae\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u206a",
       "\u2065\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9\u206a"},
      // Bytes that are not UTF-8: each one, a raw C1 byte among them.
      {"\x9b" "31m \xff \xe2\x80", "\\x9b31m \\xff \\xe2\\x80"},
      {"back\\slash 'quote'", "back\\slash 'quote'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
    EXPECT_EQ(prints_as_is(c.in), c.in == c.out) << c.in;
  }
}

TEST(Printable, KeepsTheCallersLineBreaksAndBackslashesItsSpecialCharacters) {
  EXPECT_EQ(printable("one\ntwo\r\n\x1b", "\n"), "one\ntwo\\r\n\\x1b");
  EXPECT_EQ(printable("50%\r\n", "\r\n"), "50%\r\n");
  EXPECT_TRUE(prints_as_is("one\ntwo", "\n"));
  EXPECT_FALSE(prints_as_is("one\ttwo", "\n"));
  EXPECT_EQ(printable("it's a \\ \x1b", {}, "\\'"), "it\\'s a \\\\ \\x1b");
}

}  // namespace
}  // namespace nimbrel::core::io
