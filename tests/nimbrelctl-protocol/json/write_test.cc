/*
 * Pins the exact text that the JSON writers and the debug renderers produce, mostly by comparing
 * whole strings. The JSON tests start with single doubles and strings, move on to `Value` trees in
 * compact and pretty form, and end by passing written text back through `parse`. The debug tests
 * cover a second notation for messages, which differs from JSON in its escapes, exponents and
 * non-finite numbers. The tests share no state, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {
namespace {

TEST(JsonWrite, DoublesUseShortestDigitsAndTheirNotation) {
  struct Case {
    double value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Fixed notation still holds at 9999999999999998.0, and 1e16 switches to an exponent with an
  // explicit plus sign. At the small end 0.00001 stays fixed while 1e-6 does not. Whole numbers in
  // fixed form keep `.0`. JSON has no spelling for NaN or infinity, so they become `null`.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {45.0, "45.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {123.5, "123.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e16, "-1e+16"},
      {1.2345678901234567e20, "1.2345678901234567e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
  EXPECT_EQ(write(Value(Array{Value(std::nan("")), Value(inf), Value(1e16)})), "[null,null,1e+16]");
}

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The control-character case passes a length of 3 because a string built from the bare literal
  // would end at its leading NUL. Byte 0x7f, the slash and multi-byte UTF-8 go through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWrite, CompactFormKeepsMemberOrder) {
  Value v = Value::object()
                .add("type", "hello")
                .add("protocol", 4)
                .add("neg", -7)
                .add("big", UINT64_MAX)
                .add("none", nullptr)
                .add("list", Value::array().push(true).push(false).push(Value::object()))
                .add("empty", Value::array());
  // UINT64_MAX must keep all its digits; a trip through `double`, with its 53 significant bits,
  // would round it to 2^64.
  EXPECT_EQ(write(v),
            R"({"type":"hello","protocol":4,"neg":-7,"big":18446744073709551615,"none":null,)"
            R"("list":[true,false,{}],"empty":[]})");
  std::string out = "x";
  // `write_to` appends, so the `x` already in the buffer has to survive.
  write_to(out, Value(1.5));
  EXPECT_EQ(out, "x1.5");
}

TEST(JsonWrite, PrettyFormIndentsByTwoSpaces) {
  Value pins = Value::array()
                   .push(Value::object().add("node_id", "ab").add("addrs", Value::array().push("10.0.0.1")).add("meta", Value::object()))
                   .push(Value::object().add("node_id", "cd").add("addrs", Value::array()));
  // Empty arrays and objects stay on one line at any depth shown here; only filled ones are broken
  // up and indented.
  EXPECT_EQ(write_pretty(pins),
            "[\n"
            "  {\n"
            "    \"node_id\": \"ab\",\n"
            "    \"addrs\": [\n"
            "      \"10.0.0.1\"\n"
            "    ],\n"
            "    \"meta\": {}\n"
            "  },\n"
            "  {\n"
            "    \"node_id\": \"cd\",\n"
            "    \"addrs\": []\n"
            "  }\n"
            "]");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value(2.0)), "2.0");
  EXPECT_EQ(*parse(write_pretty(pins)), pins);
}

TEST(JsonWrite, WhatIsWrittenParsesBackEqual) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,1e+300,-0.0,"\u0000\"\\",true,null,{}],"b":{"c":[[[]]]},"a":18446744073709551615})",
      R"(["\ud83d\ude00","\u007f",0.1,2.2250738585072014e-308,5e-324])",
  };
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    auto again = parse(write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << write(*v);
  }
}

TEST(JsonDebug, RendersTextsAndNumbersForErrorMessages) {
  EXPECT_EQ(debug_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_string(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
  EXPECT_EQ(debug_string("\x01\x1b\x7f"), R"("\u{1}\u{1b}\u{7f}")");
  EXPECT_EQ(debug_string("caf\xc3\xa9 \xf0\x9f\x98\x80 '"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80 '\"");
  // No-break space, soft hyphen, a combining accent, a line separator.
  EXPECT_EQ(debug_string("\xc2\xa0\xc2\xad\xcc\x81\xe2\x80\xa8"), R"("\u{a0}\u{ad}\u{301}\u{2028}")");
  EXPECT_EQ(debug_string("\xff"), R"("\u{fffd}")");

  struct Case {
    double value;
    std::string text;
  };
  // The limits differ from JSON at the small end, where 1e-5 already takes an exponent, and
  // positive exponents have no plus sign.
  const Case cases[] = {
      {1.0, "1.0"},          {0.25, "0.25"},   {0.0001, "0.0001"},   {0.0, "0.0"},  {-0.0, "-0.0"},
      {1e16, "1e16"},        {1.5e-7, "1.5e-7"}, {1e-5, "1e-5"},      {123456.5, "123456.5"},
      {1e15, "1000000000000000.0"}, {-2.5e300, "-2.5e300"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_double(c.value), c.text) << c.text;

  EXPECT_EQ(DebugStruct("UnsupportedProtocol").field("min", "4").field("max", "4").field("requested", "3").finish(),
            "UnsupportedProtocol { min: 4, max: 4, requested: 3 }");
  EXPECT_EQ(DebugStruct("NotPaired").finish(), "NotPaired");
  EXPECT_EQ(debug_optional(std::optional<double>(12.0), debug_double), "Some(12.0)");
  EXPECT_EQ(debug_optional(std::optional<double>(), debug_double), "None");
}

}  // namespace
}  // namespace nimbrel::protocol::json
