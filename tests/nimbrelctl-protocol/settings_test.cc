/*
 * Pins down how setting values are bounded, refused, printed and carried as JSON, comparing whole
 * results and exact message text. Most tests walk a table of cases and name the failing row or
 * JSON text; the rest build a few values by hand. The JSON tests go through the shared helpers, so
 * a reading runs the parser and then the record's reader, and a writing runs `to_json` and then
 * the JSON writer. The tests share two non-finite constants and no mutable state, so their order
 * does not matter.
 */
#include "nimbrelctl-protocol/settings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/record_json_support.h"

namespace nimbrel::protocol {
namespace {

// One row of the bound table. When `accepted` is empty the loop expects a refusal and compares its
// message with `refusal`; otherwise `refusal` is never looked at and the rows leave it blank.
struct CheckCase {
  std::string name;
  Bound bound;
  SettingValue value;
  // Either the accepted value or the refusal's message.
  std::optional<SettingValue> accepted;
  // Compared in full, including the backquoted key, so the rows must spell the same `k` that the
  // loop passes to `check`.
  std::string refusal;
};

// NaN is neither below nor above any number, so a range check that only refused those two cases
// would let it through. The `float nan` row covers this.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The literal in a row picks the kind of value under test: 8080 is an integer, 8080.0 a float and
// "8080" text. Changing a literal's spelling therefore changes which rule the row exercises.
TEST(BoundCheck, AcceptsConvertsOrRefusesByKind) {
  // Both ends belong to the range: 1 and 65535 are accepted, while 0 and 65536 are refused with
  // the same message.
  const Bound port = Bound::Int{1, 65535};
  const Bound util = Bound::Float{0.1, 0.95};
  // Takes integers too, turning them into floats: 1 comes back as 1.0. An integer outside the
  // range, such as 2, is refused for its range and not for its type.
  const Bound unit = Bound::Float{0, 1};
  // Variants are text even when they look like numbers, so "16" is accepted while 16 and 16.0 get
  // the list of allowed variants. Matching is also case-sensitive, as "Fifo" shows for the next
  // bound.
  const Bound block = Bound::Enum{{"8", "16", "32", "64"}};
  const Bound sched = Bound::Enum{{"fifo", "slai"}};
  const Bound toggle = Bound::Toggle{};
  const Bound flag = Bound::BoolValue{};
  // Two refusals are possible here: an integer out of range, such as 300, gets the range message,
  // while a value of another kind, or text other than exactly "auto", gets the message naming both
  // accepted forms.
  const Bound threads = Bound::IntOrAuto{0, 256};
  const Bound negative = Bound::Int{-5, -1};

  const std::vector<CheckCase> cases = {
      {"int top", port, 65535, SettingValue(65535), ""},
      {"int bottom", port, 1, SettingValue(1), ""},
      {"int above", port, 65536, std::nullopt, "`k` must be between 1 and 65535"},
      {"int below", port, 0, std::nullopt, "`k` must be between 1 and 65535"},
      {"int negative bounds", negative, 0, std::nullopt, "`k` must be between -5 and -1"},
      {"int given whole float", port, 8080.0, std::nullopt, "`k` expected a whole number"},
      {"int given numeric text", port, "8080", std::nullopt, "`k` expected a whole number"},
      {"int given bool", port, true, std::nullopt, "`k` expected a whole number"},
      {"float inside", util, 0.5, SettingValue(0.5), ""},
      {"float ends inclusive", util, 0.95, SettingValue(0.95), ""},
      {"float int below", util, 0, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float above", util, 1.5, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float nan", util, kNaN, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float inf", util, kInf, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float -inf wide", Bound::Float{-1e6, 1e20}, -kInf, std::nullopt,
       "`k` must be between -1000000 and 100000000000000000000"},
      {"float bool", util, false, std::nullopt, "`k` expected a number"},
      {"float text", util, "0.5", std::nullopt, "`k` expected a number"},
      {"float int converts", unit, 1, SettingValue(1.0), ""},
      {"float whole bounds", unit, 2, std::nullopt, "`k` must be between 0 and 1"},
      {"enum exact", block, "16", SettingValue("16"), ""},
      {"enum number", block, 16, std::nullopt, "`k` must be one of: 8, 16, 32, 64"},
      {"enum float", block, 16.0, std::nullopt, "`k` must be one of: 8, 16, 32, 64"},
      {"enum case", sched, "Fifo", std::nullopt, "`k` must be one of: fifo, slai"},
      {"enum bool", sched, true, std::nullopt, "`k` must be one of: fifo, slai"},
      {"toggle true", toggle, true, SettingValue(true), ""},
      {"toggle false", toggle, false, SettingValue(false), ""},
      {"toggle int", toggle, 1, std::nullopt, "`k` expected true or false"},
      {"toggle text", toggle, "true", std::nullopt, "`k` expected true or false"},
      {"bool_value true", flag, true, SettingValue(true), ""},
      {"bool_value int", flag, 1, std::nullopt, "`k` expected true or false"},
      {"bool_value text", flag, "true", std::nullopt, "`k` expected true or false"},
      {"int_or_auto auto", threads, "auto", SettingValue("auto"), ""},
      {"int_or_auto int", threads, 256, SettingValue(256), ""},
      {"int_or_auto above", threads, 300, std::nullopt, "`k` must be between 0 and 256"},
      {"int_or_auto Auto", threads, "Auto", std::nullopt, "`k` expected `auto` or a whole number"},
      {"int_or_auto float", threads, 3.0, std::nullopt, "`k` expected `auto` or a whole number"},
      {"int_or_auto bool", threads, true, std::nullopt, "`k` expected `auto` or a whole number"},
  };
  for (const auto& c : cases) {
    auto r = c.bound.check("k", c.value);
    // The assertions in both branches that check for a value or an error end the whole test, not
    // just the row, so rows after such a failure are not tried.
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.accepted) << c.name;
      // The kind can differ from the input's: in `float int converts` the integer 1 goes in and a
      // float must come out.
      EXPECT_EQ(r->kind(), c.accepted->kind()) << c.name;
    } else {
      // Must stop here on an unexpected acceptance, because the next lines read an error that
      // exists only for a refusal.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
      EXPECT_EQ(r.error().key(), "k") << c.name;
    }
  }
}

// Checks the fields a refusal holds as well as its text, since callers can compare and serialise
// refusals without parsing the message. Limits are held as text: the bound 65535 becomes "65535".
TEST(BoundCheck, RefusalsCarryTheirFields) {
  auto range = Bound(Bound::Int{1, 65535}).check("port", 65536);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), SettingError(SettingError::OutOfRange{"port", "1", "65535"}));
  EXPECT_EQ(range.error().message(), "`port` must be between 1 and 65535");

  // The integer 0 counts as a number for a float bound, so it passes the type rule and fails on
  // the range 0.1 to 0.95.
  auto fraction = Bound(Bound::Float{0.1, 0.95}).check("gpu_memory_utilization", 0);
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error(), SettingError(SettingError::OutOfRange{"gpu_memory_utilization", "0.1", "0.95"}));
  EXPECT_EQ(fraction.error().message(), "`gpu_memory_utilization` must be between 0.1 and 0.95");

  // A number given to an enum is reported as not being a variant, not as a wrong type, so the
  // refusal can list what is allowed.
  auto variant = Bound(Bound::Enum{{"8", "16", "32", "64"}}).check("block_size", 16);
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error(), SettingError(SettingError::NotAVariant{"block_size", {"8", "16", "32", "64"}}));
  EXPECT_EQ(variant.error().message(), "`block_size` must be one of: 8, 16, 32, 64");

  auto type = Bound(Bound::Toggle{}).check("enforce_eager", 1);
  ASSERT_FALSE(type);
  // The field holds only the words for what was wanted; the message adds the key and "expected" in
  // front, giving "`enforce_eager` expected true or false".
  EXPECT_EQ(type.error(), SettingError(SettingError::WrongType{"enforce_eager", "true or false"}));
}

// These two cases do not arise from the bound checks above, so they are built directly.
TEST(SettingError, MessagesOfTheCasesTheSchemaRaises) {
  EXPECT_EQ(SettingError(SettingError::UnknownKey{"colour"}).message(),
            "`colour` is not a setting this agent understands");
  SettingError denied = SettingError::Denied{"model", "the recipe fixes it"};
  EXPECT_EQ(denied.message(), "`model` cannot be set remotely: the recipe fixes it");
  // Formatting through fmt must give the same text as `message()`, so either can be used in a log
  // line.
  EXPECT_EQ(fmt::format("{}", denied), denied.message());
  EXPECT_EQ(denied.key(), "model");
}

// The output never switches to an exponent, whatever the size of these values. Whole numbers also
// lose their point, so 1.0 gives "1", unlike the JSON writer, which keeps "3.0" for 3.0.
TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(0.0), "0");
  EXPECT_EQ(plain_decimal(-2.5), "-2.5");
  EXPECT_EQ(plain_decimal(1e16), "10000000000000000");
  // The digits 15 are shifted behind six zeros after the point.
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
  // Large values keep their shortest digits, padded, not the binary expansion.
  EXPECT_EQ(plain_decimal(1.2345678901234568e29), "123456789012345680000000000000");
  // The value is 2 to the power 64, exactly 18446744073709551616. Seventeen digits,
  // 18446744073709552, are enough to identify the double, and three zeros pad them to its size.
  EXPECT_EQ(plain_decimal(18446744073709551616.0), "18446744073709552000");
}

// Guards the choice of constructor: bool must not be taken for an integer, and a string literal
// must not turn into a bool through its pointer.
TEST(SettingValue, IntegersOfAnyWidthAreInts) {
  EXPECT_TRUE(SettingValue(5).is_int());
  EXPECT_TRUE(SettingValue(std::int64_t{5}).is_int());
  EXPECT_TRUE(SettingValue(5u).is_int());
  EXPECT_TRUE(SettingValue(true).is_bool());
  EXPECT_TRUE(SettingValue("x").is_str());
  EXPECT_TRUE(SettingValue(5.0).is_float());
  // Equality looks at the kind as well as the number, which the conversion rows and JSON tests
  // rely on.
  EXPECT_NE(SettingValue(5), SettingValue(5.0));
}

using testing::read_text;
using testing::refusal;
using testing::written;

// The spelling of a number decides its kind: a point or an exponent makes a float even for a whole
// value, as in 5.0 and 5e0. A whole number that does not fit in 64 signed bits becomes a float
// too, so 9223372036854775807 stays an integer and the next number up does not.
TEST(SettingValueJson, TheJsonTypeTellsTheCase) {
  const std::vector<std::pair<std::string, SettingValue>> cases = {
      {"true", SettingValue(true)},
      {"false", SettingValue(false)},
      {"5", SettingValue(5)},
      {"-5", SettingValue(-5)},
      {"5.0", SettingValue(5.0)},
      {"5e0", SettingValue(5.0)},
      {"9223372036854775807", SettingValue(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", SettingValue(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", SettingValue(9223372036854775808.0)},
      {"18446744073709551616", SettingValue(18446744073709551616.0)},
      {"-9223372036854775809", SettingValue(-9223372036854775808.0)},
      {"\"auto\"", SettingValue("auto")},
      {"\"16\"", SettingValue("16")},
  };
  for (const auto& [text, value] : cases) {
    auto v = read_text(text, read_setting_value);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(*v, value) << text;
    // Near the limits the kind is the telling part: -9223372036854775808 is read as an integer,
    // while -9223372036854775809 rounds to the same magnitude as a float.
    EXPECT_EQ(v->kind(), value.kind()) << text;
  }
  // Null, arrays and objects fit none of the cases and share one error text. Had one been read,
  // `refusal` would return "(read)" and the comparison would fail.
  for (std::string text : {"null", "[]", "[1]", "{}", R"({"a":1})"}) {
    EXPECT_EQ(refusal(text, read_setting_value), "data did not match any variant of untagged enum SettingValue")
        << text;
  }
}

// Values are written without a tag for their kind, so the text itself must carry it: 3.0 keeps its
// ".0" and reads back as a float. NaN and infinities become null, which the reader refuses, so
// they do not survive a round trip.
TEST(SettingValueJson, WrittenBareNonFiniteAsNull) {
  EXPECT_EQ(written(SettingValue(true)), "true");
  EXPECT_EQ(written(SettingValue(-42)), "-42");
  EXPECT_EQ(written(SettingValue(0.5)), "0.5");
  EXPECT_EQ(written(SettingValue(3.0)), "3.0");
  EXPECT_EQ(written(SettingValue("a\"b")), R"("a\"b")");
  EXPECT_EQ(written(SettingValue(kNaN)), "null");
  EXPECT_EQ(written(SettingValue(-kInf)), "null");
  // The debug form names the case, which tells apart values such as 1 and 1.0 at a glance.
  EXPECT_EQ(debug(SettingValue(true)), "Bool(true)");
  EXPECT_EQ(debug(SettingValue(8000)), "Int(8000)");
  EXPECT_EQ(debug(SettingValue(1.0)), "Float(1.0)");
  EXPECT_EQ(debug(SettingValue("auto")), "Str(\"auto\")");
}

TEST(SettingsMapJson, LaterKeyWinsAndKeysComeOutSorted) {
  // `port` appears twice; the reader replaces 8000 with 9000 instead of refusing the duplicate.
  auto m = read_text(R"({"port":8000,"max_model_len":4096,"port":9000,"enforce_eager":true})", read_settings_map);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->at("port"), SettingValue(9000));
  EXPECT_EQ(written(*m), R"({"enforce_eager":true,"max_model_len":4096,"port":9000})");
  EXPECT_EQ(debug(*m), R"({"enforce_eager": Bool(true), "max_model_len": Int(4096), "port": Int(9000)})");
  // One unreadable value fails the whole map, and the error text does not say which key held it.
  EXPECT_EQ(refusal(R"({"port":null})", read_settings_map), "data did not match any variant of untagged enum SettingValue");
  EXPECT_EQ(refusal("[]", read_settings_map), "invalid type: sequence, expected a map");
}

// Each refusal is written, compared with its exact text and read back, so field names and their
// order are both fixed. Limits stay JSON strings, even for an integer setting such as `port`.
TEST(SettingErrorJson, WrittenTaggedByCode) {
  const std::vector<std::pair<SettingError, std::string>> cases = {
      {SettingError::UnknownKey{"colour"}, R"({"code":"unknown_key","key":"colour"})"},
      {SettingError::Denied{"model", "fixed"}, R"({"code":"denied","key":"model","reason":"fixed"})"},
      {SettingError::OutOfRange{"port", "1", "65535"}, R"({"code":"out_of_range","key":"port","min":"1","max":"65535"})"},
      {SettingError::NotAVariant{"block_size", {"8", "16"}},
       R"({"code":"not_a_variant","key":"block_size","allowed":["8","16"]})"},
      {SettingError::WrongType{"port", "a whole number"}, R"({"code":"wrong_type","key":"port","expected":"a whole number"})"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(written(error), text);
    auto back = read_text(text, read_setting_error);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, error);
  }
  EXPECT_EQ(debug(SettingError(SettingError::NotAVariant{"k", {"a", "b"}})),
            R"(NotAVariant { key: "k", allowed: ["a", "b"] })");
}

// The reader takes more forms than the writer produces: fields in any order with the code last,
// the code as a zero-based index (3 is `not_a_variant`), or an array holding the code and then the
// fields in order.
TEST(SettingErrorJson, ReadingByNameIndexOrArray) {
  const SettingError expected = SettingError::NotAVariant{"block_size", {"8", "16"}};
  for (std::string text : {R"({"allowed":["8","16"],"key":"block_size","code":"not_a_variant"})",
                           R"({"code":3,"key":"block_size","allowed":["8","16"]})",
                           R"(["not_a_variant","block_size",["8","16"]])"}) {
    auto e = read_text(text, read_setting_error);
    ASSERT_TRUE(e) << text << ": " << e.error().text();
    EXPECT_EQ(*e, expected) << text;
  }
  // For arrays, the reported length leaves out the code: ["denied","k"] has length 1 against the 2
  // fields needed. With five codes, index 5 is the first one out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":"not_a_variant","key":"block_size"})", "missing field `allowed`"},
      {R"({"code":5,"key":"k"})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"code":"nope","key":"k"})",
       "unknown variant `nope`, expected one of `unknown_key`, `denied`, `out_of_range`, `not_a_variant`, `wrong_type`"},
      {R"({"key":"k"})", "missing field `code`"},
      {R"("denied")", "invalid type: string \"denied\", expected internally tagged enum SettingError"},
      {R"(["unknown_key"])", "invalid length 0, expected struct variant SettingError::UnknownKey with 1 element"},
      {R"(["denied","k"])", "invalid length 1, expected struct variant SettingError::Denied with 2 elements"},
      {R"(["out_of_range","k","1"])", "invalid length 2, expected struct variant SettingError::OutOfRange with 3 elements"},
      {R"(["wrong_type"])", "invalid length 0, expected struct variant SettingError::WrongType with 2 elements"},
      {R"({"code":"out_of_range","key":"k","min":1,"max":"2"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text, read_setting_error), message) << text;

  // The lambda fits the two-argument list reader to the one-argument reader that `refusal`
  // expects. The first element is good and the second lacks its reason, so the whole list is
  // refused.
  auto list = [](const json::Value& v) { return json::read_list<SettingError>(v, read_setting_error); };
  EXPECT_EQ(refusal(R"([{"code":"unknown_key","key":"a"},{"code":"denied","key":"b"}])", list),
            "missing field `reason`");
}

TEST(SettingSpecJson, WrittenWithItsBound) {
  // A float bound writes whole limits with a point, so its maximum of 1 appears as 1.0, while
  // integer bounds write bare digits. Toggle and BoolValue accept the same values but keep
  // separate kinds here.
  const std::vector<std::pair<Bound, std::string>> bounds = {
      {Bound::Int{1, 65535}, R"({"kind":"int","min":1,"max":65535})"},
      {Bound::Float{0.1, 1}, R"({"kind":"float","min":0.1,"max":1.0})"},
      {Bound::Enum{{"fifo", "slai"}}, R"({"kind":"enum","variants":["fifo","slai"]})"},
      {Bound::Toggle{}, R"({"kind":"toggle"})"},
      {Bound::BoolValue{}, R"({"kind":"bool_value"})"},
      {Bound::IntOrAuto{-1, 256}, R"({"kind":"int_or_auto","min":-1,"max":256})"},
  };
  for (const auto& [bound, text] : bounds) EXPECT_EQ(written(bound), text);

  // Designated initialisers must follow the order in which the struct declares its members.
  SettingSpec spec{.key = "max_num_seqs", .bound = Bound::Int{1, 1024}, .label = "Max sequences",
                   .help = "Concurrent sequences", .unit = std::nullopt, .group = Group::MemoryKv,
                   .advanced = true, .locked = false};
  // An absent unit is written as null, not left out, so the key is present either way.
  EXPECT_EQ(written(spec), R"({"key":"max_num_seqs","bound":{"kind":"int","min":1,"max":1024},)"
                           R"("label":"Max sequences","help":"Concurrent sequences","unit":null,"group":"memory_kv",)"
                           R"("advanced":true,"locked":false})");
  spec.unit = "tokens";
  spec.group = Group::ToolsChat;
  // Only the two changed fields are searched for, as the full text was compared just above.
  EXPECT_NE(written(spec).find(R"("unit":"tokens","group":"tools_chat")"), std::string::npos);
  EXPECT_EQ(debug(spec.bound), "Int { min: 1, max: 1024 }");
  EXPECT_EQ(debug(spec), R"(SettingSpec { key: "max_num_seqs", bound: Int { min: 1, max: 1024 }, )"
                         R"(label: "Max sequences", help: "Concurrent sequences", unit: Some("tokens"), )"
                         R"(group: ToolsChat, advanced: true, locked: false })");
  // A case without fields prints as its bare name, with no braces.
  EXPECT_EQ(debug(Bound(Bound::Toggle{})), "Toggle");
}

}  // namespace
}  // namespace nimbrel::protocol
