/*
 * Checks how a YAML text becomes a typed scalar and how that scalar becomes text again. The tables
 * feed each text to scalar_from_yaml and compare both the value and its render() output, so a
 * change in either direction shows up. Refused input is matched on its error text. Other tests
 * build ScalarValue directly, to reach render() and truthy() without the parser.
 */
#include "nimbrelctl-core/scalar.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nimbrel::core {
namespace {

// Value and text are both listed because render() does not give back the source spelling: `0.90`
// comes out as `0.9` and `0x1F` as `31`.
struct ScalarCase {
  std::string yaml;
  ScalarValue expected;
  std::string rendered;
};

TEST(ScalarFromYaml, ResolvesByTheCoreSchemaAndRenders) {
  // Quotes or `!!str` keep a number-like text a string, and letter case matters: `True` is a
  // boolean, `tRUE` a string. Octal `0o17` is 8 + 7 = 15. Integers are exact up to the 64-bit
  // limits; 9223372036854775808 is one too many, so it becomes a double and prints its shortest
  // digits padded with zeros, 9223372036854776000.
  const std::vector<ScalarCase> cases = {
      {"8888", ScalarValue{8888}, "8888"},
      {"8888.0", ScalarValue{8888.0}, "8888.0"},
      {"\"8888\"", ScalarValue{"8888"}, "8888"},
      {"'8888'", ScalarValue{"8888"}, "8888"},
      {"0.90", ScalarValue{0.9}, "0.9"},
      {"true", ScalarValue{true}, "true"},
      {"True", ScalarValue{true}, "true"},
      {"FALSE", ScalarValue{false}, "false"},
      {"yes", ScalarValue{"yes"}, "yes"},
      {"on", ScalarValue{"on"}, "on"},
      {"tRUE", ScalarValue{"tRUE"}, "tRUE"},
      {"auto", ScalarValue{"auto"}, "auto"},
      {"\"null\"", ScalarValue{"null"}, "null"},
      {"''", ScalarValue{""}, ""},
      {"!!str 5", ScalarValue{"5"}, "5"},
      {"+12", ScalarValue{12}, "12"},
      {"-0", ScalarValue{0}, "0"},
      {"0o17", ScalarValue{15}, "15"},
      {"0x1F", ScalarValue{31}, "31"},
      {"1e3", ScalarValue{1000.0}, "1000.0"},
      {".5", ScalarValue{0.5}, "0.5"},
      {"-.inf", ScalarValue{-std::numeric_limits<double>::infinity()}, "-inf"},
      {".Inf", ScalarValue{std::numeric_limits<double>::infinity()}, "inf"},
      {"9223372036854775807", ScalarValue{std::int64_t{9223372036854775807}}, "9223372036854775807"},
      {"-9223372036854775808", ScalarValue{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"9223372036854775808", ScalarValue{9223372036854775808.0}, "9223372036854776000"},
      {"18446744073709551615", ScalarValue{18446744073709551615.0}, "18446744073709552000"},
      {"-9223372036854775809", ScalarValue{-9223372036854775809.0}, "-9223372036854776000"},
      {"123456789012345678901234567890", ScalarValue{1.2345678901234568e29}, "123456789012345680000000000000"},
      {"1_000", ScalarValue{"1_000"}, "1_000"},
      {"0b101", ScalarValue{"0b101"}, "0b101"},
      {"1.2.3", ScalarValue{"1.2.3"}, "1.2.3"},
      {"quendar/nimbrel-gb10:latest", ScalarValue{"quendar/nimbrel-gb10:latest"}, "quendar/nimbrel-gb10:latest"},
  };
  for (const auto& c : cases) {
    auto v = scalar_from_yaml(c.yaml);
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().text();
    EXPECT_EQ(*v, c.expected) << c.yaml;
    EXPECT_EQ(v->render(), c.rendered) << c.yaml;
  }
}

// NaN is unequal to itself, so the equality check used for the table above could not pass for it.
TEST(ScalarFromYaml, NanIsAFloat) {
  auto v = scalar_from_yaml(".nan");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_float());
  EXPECT_TRUE(std::isnan(v->as_float()));
  EXPECT_EQ(v->render(), "NaN");
}

TEST(ScalarFromYaml, RefusesWhatIsNoScalarValue) {
  // Null in its several spellings, sequences and mappings share this one message; syntax errors
  // and a wrong number of documents have their own.
  const std::string mismatch = "data did not match any variant of untagged enum ScalarValue";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", mismatch},
      {"null", mismatch},
      {"NULL", mismatch},
      {"[1, 2]", mismatch},
      {"{a: 1}", mismatch},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"1\n---\n2\n", "more than one document"},
      {"[1, 2", "did not find expected ',' or ']'"},
      {"\"unterminated", "found unexpected end of stream"},
  };
  for (const auto& [text, message] : cases) {
    auto v = scalar_from_yaml(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().text().find(message), std::string::npos) << text << ": " << v.error().text();
  }
}

// A whole value gets `.0` at 1e15 but not at 1e16. Extremes are written out in full: 1.5e-300 has
// 299 zeros between the point and `15`, and the largest double has 17 digits and then 292 zeros.
TEST(ScalarRender, FloatsKeepOneDecimalWhenWholeAndNeverAnExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"},
      {-2.0, "-2.0"},
      {-0.0, "-0.0"},
      {0.9, "0.9"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000"},
      {2.5e16, "25000000000000000"},
      {1e-7, "0.0000001"},
      {1.5e-300, "0." + std::string(299, '0') + "15"},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text tells -0.0 from 0.0, which are equal as doubles.
  for (const auto& [d, text] : cases) EXPECT_EQ(ScalarValue{d}.render(), text) << d;
  EXPECT_EQ(ScalarValue{std::numeric_limits<std::int64_t>::min()}.render(), "-9223372036854775808");
}

// A string counts by its length, not its meaning, so "no" and "false" are true. NaN is true as
// well, since it is not equal to zero.
TEST(ScalarTruthy, OnlyFalseZeroAndEmptyCountAsFalse) {
  EXPECT_FALSE(ScalarValue{false}.truthy());
  EXPECT_FALSE(ScalarValue{0}.truthy());
  EXPECT_FALSE(ScalarValue{0.0}.truthy());
  EXPECT_FALSE(ScalarValue{-0.0}.truthy());
  EXPECT_FALSE(ScalarValue{""}.truthy());
  EXPECT_TRUE(ScalarValue{"no"}.truthy());
  EXPECT_TRUE(ScalarValue{"false"}.truthy());
  EXPECT_TRUE(ScalarValue{std::nan("")}.truthy());
  EXPECT_TRUE(ScalarValue{-1}.truthy());
}

}  // namespace
}  // namespace nimbrel::core
