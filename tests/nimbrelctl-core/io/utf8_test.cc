// Text from outside made safe to show on a terminal.
#include "nimbrelctl-core/io/utf8.h"

#include <gtest/gtest.h>

namespace nimbrel::core::io {
namespace {

TEST(Printable, EscapesWhatATerminalActsOnAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"org/model-1.5 café 日本 \u00a0\u05d0", "org/model-1.5 café 日本 \u00a0\u05d0"},  // shown as they are
      {"\x1b[2J\x1b[Hdocker run", "\\x1b[2J\\x1b[Hdocker run"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0bel\x07", 8), "nul\\x00bel\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \u0085 \u009b", "c1 \\xc2\\x85 \\xc2\\x9b"},
      // Every bidirectional embedding, override and isolate, and the
      // neighbours that are not one.
      {"\u2027\u202a\u202b\u202c\u202d\u202e\u202f", "\u2027\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac"
                                                     "\\xe2\\x80\\xad\\xe2\\x80\\xae\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u2070",
       "\u2065\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9\u2070"},
      // Bytes that are not UTF-8: each one, a raw C1 byte among them.
      {"\x9b" "31m \xff \xe2\x80", "\\x9b31m \\xff \\xe2\\x80"},
      {"back\\slash 'quote'", "back\\slash 'quote'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
    EXPECT_EQ(prints_as_is(c.in), c.in == c.out) << c.in;
  }
}

// Characters a terminal shows as nothing, which can hide text in a name or
// make two names look alike, are escaped as the bidirectional controls are;
// their visible neighbours are not.
TEST(Printable, EscapesInvisibleCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\u200eb", "a\\xe2\\x80\\x8eb"},                   // left-to-right mark
      {"a\u200fb", "a\\xe2\\x80\\x8fb"},                   // right-to-left mark
      {"a\u061cb", "a\\xd8\\x9cb"},                         // Arabic letter mark
      {"a\u2028b\u2029", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},  // line and paragraph separators
      {"\u200b\u200c\u200d\u2060\ufeff",                    // zero-width space, non-joiner, joiner, word joiner, BOM
       "\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8d\\xe2\\x81\\xa0\\xef\\xbb\\xbf"},
      {"soft\u00adhyphen", "soft\\xc2\\xadhyphen"},
      {"\u180e\u2061\u206f", "\\xe1\\xa0\\x8e\\xe2\\x81\\xa1\\xe2\\x81\\xaf"},
      // Tag characters, assigned or not, at both ends of their block.
      {"x\U000e0000\U000e0001\U000e0041\U000e007f",
       "x\\xf3\\xa0\\x80\\x80\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\x81\\xf3\\xa0\\x81\\xbf"},
      // Neighbours that show: spaces, a hyphen, Arabic and Hebrew letters, a
      // character past the tag block, a variation selector on an emoji.
      {"\u200a\u2010\u0628\u05d0\U000e0100 \u2764\ufe0f", "\u200a\u2010\u0628\u05d0\U000e0100 \u2764\ufe0f"},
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
