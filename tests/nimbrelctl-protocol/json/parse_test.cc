/*
 * Pins down what the parser returns for a given text, independent of any record reader. Refused
 * texts go through `parse_error`, which turns either outcome into one string, so the tables can
 * compare message and position exactly. Accepted texts are checked on the resulting value: its
 * number class, its exact double bits, its decoded bytes or its member order. Number rounding is
 * compared with `std::from_chars` on generated input, while the other tests use fixed examples.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {
namespace {

// Acceptance gives a string too, holding the value written back. A text that is wrongly accepted
// then fails with what it was read as, instead of asking a successful result for its error.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "accepted: " + write(*r);
  return r.error().text();
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsNameTheProblemAndWhereTheReaderStopped) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": trux}", "expected ident at line 2 column 11"},
      {"[tru\n]", "expected ident at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "text: " << c.text;
}

// The limit counts open containers, arrays and objects alike, and the error is placed on the
// bracket that would open level 128.
TEST(JsonParse, NestsOneHundredTwentySevenLevelsButNotOneMore) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
  // Each opener is 5 bytes, so 127 of them fill columns 1 to 635 and the brace of the extra `{}`
  // stands at 636.
  EXPECT_EQ(parse_error(objects + "{}" + std::string(127, '}')), "recursion limit exceeded at line 1 column 636");
}

// The class follows from the spelling first and the range second. A point or an exponent makes a
// Float even for a whole number such as `1e2`. Otherwise a non-negative integer is a Uint up to
// 2^64-1 and a negative one an Int down to -2^63; past those ends it becomes a Float. `-0` is a
// Float because an integer could not keep its sign.
TEST(JsonParse, NumbersKeepTheirClass) {
  struct Case {
    std::string text;
    Type type;
  };
  const Case cases[] = {
      {"0", Type::Uint},
      {"4294967296", Type::Uint},
      {"9223372036854775808", Type::Uint},
      {"18446744073709551615", Type::Uint},
      {"18446744073709551616", Type::Float},
      {"-1", Type::Int},
      {"-9223372036854775808", Type::Int},
      {"-9223372036854775809", Type::Float},
      {"-0", Type::Float},
      {"1.0", Type::Float},
      {"1e2", Type::Float},
      {"1E-2", Type::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // The assertion has to come before the value is used, as a refused text has no value to ask
    // for its type.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551616")->as_double(), 18446744073709551616.0);
  // `signbit` is needed because -0.0 == 0.0 is true and an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(parse("-0")->as_double()));
  EXPECT_EQ(parse("1e-400")->as_double(), 0.0);
  // Underflow is accepted as a zero that keeps its sign, unlike overflow, which the error table
  // above shows to be refused.
  EXPECT_TRUE(std::signbit(parse("-1e-99999999999")->as_double()));
  // With a zero mantissa no exponent can push the number out of range, so a huge one must not
  // trigger the overflow error.
  EXPECT_EQ(parse("0e99999999999")->as_double(), 0.0);
  EXPECT_EQ(parse("4.9e-324")->as_double(), 4.9e-324);
  EXPECT_EQ(parse("1.7976931348623157e308")->as_double(), 1.7976931348623157e308);
  EXPECT_EQ(parse("0.1")->as_double(), 0.1);
}

TEST(JsonParse, DecimalNumbersRoundLikeTheLibraryConversion) {
  // Random short and long mantissas with small and large exponents, so that
  // both the quick exact path and the general conversion are exercised.
  std::mt19937_64 rng(20261216);
  // The generator has a fixed seed, so each run tests the same texts and a failing one can be
  // reproduced.
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() % 2) ? "-" : "";
    // The random shift of 0 to 63 bits varies the length: a plain 64-bit random number would
    // nearly always have 19 or 20 digits.
    std::uint64_t mantissa = rng() >> (rng() % 64);
    std::string digits = std::to_string(mantissa);
    std::size_t point = rng() % (digits.size() + 1);
    // The point may fall anywhere, both ends included. Digits 1234 give `0.1234` at 0, `12.34` at
    // 2 and `1234` at 4. Writing a 0 at the front is required because JSON refuses `.1234`.
    text += point == 0 ? "0" : digits.substr(0, point);
    if (point < digits.size()) text += "." + digits.substr(point);
    // Exponents run from -40 to 39. The cast comes before the subtraction, since unsigned
    // arithmetic would wrap for remainders below 40.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // Texts that got neither point nor exponent usually parse as integers, so they are converted
    // to double here before the comparison.
    double got = v->type() == Type::Float ? v->as_double()
                 : v->type() == Type::Int ? static_cast<double>(v->as_int())
                                          : static_cast<double>(v->as_uint());
    // Bits, not values, so that a result one unit off in the last place or a zero of the wrong
    // sign fails.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\x7f\"", "caf\xc3\xa9 \xf0\x9f\x98\x80\x7f"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->as_string(), c.decoded) << c.text;
  }
}

TEST(JsonParse, ObjectsKeepMembersInTextOrderWithRepeats) {
  auto v = parse(R"( {"b":1, "a":[true,null], "b":"x"} )");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  // Has to hold before the members are indexed; it also shows that the second `b` was not merged
  // into the first.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].value, Value("x"));
  EXPECT_EQ(o[1].value, Value(Array{Value(true), Value()}));
  // `find` gives the first of the repeated members, 1 rather than `"x"`. Code that wants to notice
  // repeats has to walk the members itself.
  EXPECT_EQ(*v->find("b"), Value(1));
  EXPECT_EQ(v->find("c"), nullptr);
}

}  // namespace
}  // namespace nimbrel::protocol::json
