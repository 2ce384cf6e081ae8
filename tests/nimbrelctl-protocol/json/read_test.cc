/*
 * Checks how parsed JSON is read into typed values, and the exact error text when it does not fit.
 * A small record, `Point`, and a tagged union, `Msg`, are described by field tables that the
 * readers in fields.h hand to `read_body`. Union texts take one of two paths: `top_level` reads
 * straight from the text and can give positions, while `nested` parses first and reads the
 * finished value without them. Both end in `read_msg_variant`, and `show` turns the result into a
 * string, so success and failure fit the same tables. The remaining tests call the scalar, list,
 * map and unit variant readers directly.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrelctl-protocol/json/json.h"
#include "tests/nimbrelctl-protocol/json/fields.h"

namespace nimbrel::protocol::json {
namespace {

// A record with one field of each presence class.
struct Point {
  std::uint32_t x = 0;
  // Absent and null both end as an empty optional in the object form, so a reader of the record
  // cannot tell them apart.
  std::optional<std::string> label;
  // The default is true so that an absent field can be told from one that was merely zeroed:
  // `{"x":1}` must show `pinned: true`.
  bool pinned = true;  // defaulted
};

// The order of the rows is part of the format, because the array form assigns elements by
// position: `[1,"a",false]` is x, label, pinned. Reordering rows changes which arrays are
// accepted.
const Field<Point> kPointFields[] = {
    {"x", Presence::Required, read_into<Point, &Point::x, read_u32>},
    {"label", Presence::Optional, read_into<Point, &Point::label, read_optional_of<read_string>>},
    {"pinned", Presence::Defaulted, read_into<Point, &Point::pinned, read_bool>},
};

// Has the plain reader signature, which lets it serve as a template argument for the `at` field of
// `Msg` as well as being called directly.
Read<Point> read_point(const Value& v) { return read_record<Point>(v, "Point", kPointFields); }

std::string show(const Point& p) {
  return DebugStruct("Point")
      .field("x", std::to_string(p.x))
      .field("label", debug_optional(p.label, debug_string))
      .field("pinned", p.pinned ? "true" : "false")
      .finish();
}

// A union shaped like the browser's requests: a variant with two required
// fields, one without fields, and one with a record inside.
struct Msg {
  // Index into the two name tables below and the switch value in `show`. The struct holds the
  // fields of all variants side by side; those that do not belong to the current variant keep
  // their defaults.
  std::size_t variant = 0;
  std::uint32_t protocol = 0;
  std::string token;
  std::optional<Point> at;
  std::vector<std::string> tags;
};

// This table and `kWire` are parallel: one index must mean the same variant in both. These names
// appear in messages such as `struct variant Msg::Hello`.
constexpr std::string_view kCamel[] = {"Hello", "Ping", "Move"};
// The spellings accepted as tags, matched exactly: `hello` is read, `Hello` is an unknown variant.
constexpr std::string_view kWire[] = {"hello", "ping", "move"};
const UnionSpec kMsg{"Msg", "type", kCamel, kWire};

// With both fields required, `["hello",4]` is refused with length 1: the tag is not counted among
// the elements.
const Field<Msg> kHelloFields[] = {
    {"protocol", Presence::Required, read_into<Msg, &Msg::protocol, read_u32>},
    {"token", Presence::Required, read_into<Msg, &Msg::token, read_string>},
};

// `at` may be left out of an object but not out of an array, where just the trailing defaulted
// `tags` can be omitted. So `{"type":"move"}` needs nothing more, while `["move"]` fails with
// length 0.
const Field<Msg> kMoveFields[] = {
    {"at", Presence::Optional, read_into<Msg, &Msg::at, read_optional_of<read_point>>},
    {"tags", Presence::Defaulted, read_into<Msg, &Msg::tags, read_list_of<read_string>>},
};

// Called by the union readers once the tag is known, with its index and the remaining body. A
// variant added to the name tables needs a branch here too: without one `st` keeps its successful
// initial state and a message with default fields is returned.
Read<Msg> read_msg_variant(std::size_t index, const Body& body) {
  Msg m;
  m.variant = index;
  ReadStatus st;
  if (index == 0) st = read_fields<Msg>(body, variant_name_text(kMsg, 0), kHelloFields, m);
  // An empty table still has work to do: unknown members of an object are skipped, but any element
  // after the tag in an array is refused, as `["ping",1]` shows.
  if (index == 1) st = read_fields<Msg>(body, variant_name_text(kMsg, 1), {}, m);
  if (index == 2) st = read_fields<Msg>(body, variant_name_text(kMsg, 2), kMoveFields, m);
  if (!st) return refuse(std::move(st.error()));
  return m;
}

std::string show(const Msg& m) {
  switch (m.variant) {
    case 0:
      return DebugStruct("Hello").field("protocol", std::to_string(m.protocol)).field("token", debug_string(m.token)).finish();
    case 1:
      return DebugStruct("Ping").finish();
    default: {
      std::string tags = "[";
      // The string starts with its opening bracket, so a size above 1 means a tag has already been
      // added and a separator is due.
      for (const auto& t : m.tags) tags += (tags.size() > 1 ? ", " : "") + debug_string(t);
      tags += "]";
      // `show` is overloaded, so its bare name could not be passed to a template; the lambda picks
      // the overload for `Point`.
      return DebugStruct("Move")
          .field("at", debug_optional(m.at, [](const Point& p) { return show(p); }))
          .field("tags", tags)
          .finish();
    }
  }
}

// The `error: ` prefix keeps a refusal from being mistaken for a shown message in the tables.
std::string top_level(std::string_view text) {
  auto r = read_top_level<Msg>(text, kMsg, read_msg_variant);
  return r ? show(*r) : "error: " + r.error().text();
}

// Syntax errors get a prefix of their own, so a malformed text in the table cannot pass for an
// error of the union reader.
std::string nested(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse error: " + v.error().text();
  auto r = read_union<Msg>(*v, kMsg, read_msg_variant);
  return r ? show(*r) : "error: " + r.error().text();
}

struct Case {
  std::string text;
  std::string result;
};

TEST(JsonReadTopLevel, ReadsBothFormsAndPlacesTagStepErrors) {
  const Case cases[] = {
      {R"({"type":"hello","protocol":4,"token":"t"})", R"(Hello { protocol: 4, token: "t" })"},
      {R"({"protocol":4,"token":"t","type":"hello"})", R"(Hello { protocol: 4, token: "t" })"},
      {R"( ["hello", 4, "t"] )", R"(Hello { protocol: 4, token: "t" })"},
      {R"({"type":"hello","protocol":4,"token":"t","extra":{"deep":[1,{"x":2}]},"extra":3})",
       R"(Hello { protocol: 4, token: "t" })"},
      {R"({"\u0074ype":"hello","proto\u0063ol":4,"token":"t"})", R"(Hello { protocol: 4, token: "t" })"},
      {R"({"type":"ping","x":1,"x":2})", "Ping"},
      {R"(["ping"])", "Ping"},
      {R"({"type":"move","at":null})", "Move { at: None, tags: [] }"},
      {R"({"type":"move","at":[7,"p"],"tags":["a"]})", R"(Move { at: Some(Point { x: 7, label: Some("p"), pinned: true }), tags: ["a"] })"},
      {R"(["move",{"x":7,"pinned":false}])", "Move { at: Some(Point { x: 7, label: None, pinned: false }), tags: [] }"},
      // Tag step: positioned.
      {"{}", "error: missing field `type` at line 1 column 2"},
      {"[]", "error: missing field `type` at line 1 column 2"},
      {"{\"protocol\":4 }", "error: missing field `type` at line 1 column 15"},
      {R"({"type":"hi","protocol":4})", "error: unknown variant `hi`, expected one of `hello`, `ping`, `move` at line 1 column 12"},
      {R"(["Hello"])", "error: unknown variant `Hello`, expected one of `hello`, `ping`, `move` at line 1 column 8"},
      {R"({"type":0})", "error: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"([1])", "error: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"type":null})", "error: invalid type: unit value, expected variant identifier at line 1 column 12"},
      {R"({"type":["ping"]})", "error: invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"ping","type":"ping"})", "error: duplicate field `type` at line 1 column 21"},
      {R"({"type":"hi",,})", "error: unknown variant `hi`, expected one of `hello`, `ping`, `move` at line 1 column 12"},
      {R"({"a":[1,},"type":"hi"})", "error: expected value at line 1 column 9"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum Msg at line 1 column 1"},
      {"null", "error: invalid type: unit value, expected internally tagged enum Msg at line 1 column 4"},
      {"\"hello\"", "error: invalid type: string \"hello\", expected internally tagged enum Msg at line 1 column 7"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"ping\"", "error: EOF while parsing an object at line 1 column 14"},
      // Body: never positioned, and read before trailing characters are looked at.
      {R"({"type":"hello","protocol":4})", "error: missing field `token`"},
      {R"({"type":"hello","protocol":4} x)", "error: missing field `token`"},
      {R"({"type":"hello","protocol":4,"protocol":4,"token":"t"})", "error: duplicate field `protocol`"},
      {R"({"type":"hello","protocol":1.0,"token":"t"})", "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"hello","protocol":-1,"token":"t"})", "error: invalid value: integer `-1`, expected u32"},
      {R"(["hello",4])", "error: invalid length 1, expected struct variant Msg::Hello with 2 elements"},
      {R"(["hello",4,"t",5])", "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["ping",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"(["move"])", "error: invalid length 0, expected struct variant Msg::Move with 2 elements"},
      {R"({"type":"move","at":{"label":"p"}})", "error: missing field `x`"},
      {R"({"type":"move","at":[7]})", "error: invalid length 1, expected struct Point with 3 elements"},
      {R"({"type":"move","at":[7,null,true,1]})", "error: invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"move","at":5})", "error: invalid type: integer `5`, expected struct Point"},
      {R"({"type":"move","tags":"a"})", "error: invalid type: string \"a\", expected a sequence"},
      // Trailing text once the message has been read.
      {R"({"type":"ping"} x)", "error: trailing characters at line 1 column 17"},
      {"{\"type\":\"ping\"}\n\n{", "error: trailing characters at line 3 column 1"},
      {"{\"type\":\"ping\"} \r\n\t ", "Ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level(c.text), c.result) << "text: " << c.text;
}

// Nesting inside a member that is skipped counts as well, so an unknown field is no way round the
// limit.
TEST(JsonReadTopLevel, CountsTheMessageAsTheFirstNestingLevel) {
  auto deep = [](std::size_t levels) {
    // The message itself plus `levels - 1` arrays inside an unknown member.
    return "{\"type\":\"ping\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels are the message and 126 arrays, the deepest text that is still read.
  EXPECT_EQ(top_level(deep(127)), "Ping");
  // The text before the arrays is 19 bytes long, so the 127th array, level 128 with the message,
  // opens at column 19 + 127 = 146.
  EXPECT_EQ(top_level(deep(128)), "error: recursion limit exceeded at line 1 column 146");
}

// Unlike the top-level reader, which refuses `{"type":0}`, this one takes the index of a variant
// as its tag.
TEST(JsonReadNested, TakesIntegerTagsAndGivesNoPositions) {
  // The index must be a non-negative integer below 3. A 3 is a wrong value, but -1 and 1.0 are a
  // wrong type, so the wording differs. The tag may still follow the other members, as the second
  // case shows.
  const Case cases[] = {
      {R"({"type":1})", "Ping"},
      {R"({"x":[1],"type":0,"token":"t","protocol":4})", R"(Hello { protocol: 4, token: "t" })"},
      {R"([2,null])", "Move { at: None, tags: [] }"},
      {R"({"type":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"type":"pong"})", "error: unknown variant `pong`, expected one of `hello`, `ping`, `move`"},
      {R"({"type":1,"type":1})", "error: duplicate field `type`"},
      {"{}", "error: missing field `type`"},
      {"[]", "error: missing field `type`"},
      {"true", "error: invalid type: boolean `true`, expected internally tagged enum Msg"},
      {R"(["ping",{}])", "error: invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(nested(c.text), c.result) << "text: " << c.text;
}

// Two kinds of refusal are kept apart: an integer that does not fit is an invalid value, and
// anything else, whole floats included, is an invalid type.
TEST(JsonReadFields, IntegersMustFitTheirWidthAndKind) {
  auto u32 = [](std::string_view text) -> std::string {
    // The parse result is used unchecked, so each text passed to this helper must be valid JSON.
    auto r = read_u32(*parse(text));
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(u32("4294967295"), "4294967295");
  EXPECT_EQ(u32("0"), "0");
  // 2^32, one above the largest u32; a reader that narrowed without a range check would return 0.
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(u32("1.0"), "invalid type: floating point `1.0`, expected u32");
  // The exponent makes this a Float in the parser, so it is refused although its value is whole,
  // and the message shows the number rather than its original spelling.
  EXPECT_EQ(u32("5e0"), "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(u32("1.5"), "invalid type: floating point `1.5`, expected u32");
  // The parser turns `-0` into a float, so it fails by type where `-1` fails by value.
  EXPECT_EQ(u32("-0"), "invalid type: floating point `-0.0`, expected u32");
  // Floats are shown without an exponent however large they are, so this message has all 301
  // digits before the point.
  EXPECT_EQ(u32("1e300"), "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32");
  EXPECT_EQ(u32("1e-7"), "invalid type: floating point `0.0000001`, expected u32");
  EXPECT_EQ(u32("\"5\""), "invalid type: string \"5\", expected u32");
  EXPECT_EQ(u32("true"), "invalid type: boolean `true`, expected u32");
  EXPECT_EQ(u32("null"), "invalid type: unit value, expected u32");
  EXPECT_EQ(u32("[]"), "invalid type: sequence, expected u32");
  EXPECT_EQ(u32("{}"), "invalid type: map, expected u32");

  EXPECT_EQ(read_u8(Value(256)).error().text(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_u16(Value(65535)).value(), 65535);
  EXPECT_EQ(read_i32(Value(-2147483648LL)).value(), INT32_MIN);
  // The LL suffix gives the constant a type that surely holds it, since 2^31 is one too large for
  // a 32-bit int.
  EXPECT_EQ(read_i32(Value(2147483648LL)).error().text(), "invalid value: integer `2147483648`, expected i32");
  // One above INT64_MAX still fits the parser's unsigned class, so it reaches the reader as an
  // integer and fails on range.
  EXPECT_EQ(read_i64(*parse("9223372036854775808")).error().text(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i64(*parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(read_u64(*parse("18446744073709551615")).value(), UINT64_MAX);
  // 2^64 fits no integer class and arrives as a Float, hence a type error. The text shows the
  // shortest digits that give back the same double, which is why it ends in 2000 and not in 1616.
  EXPECT_EQ(read_u64(*parse("18446744073709551616")).error().text(),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
}

TEST(JsonReadFields, OtherKindsAreNeverConverted) {
  // Integers of either sign are the one thing `read_f64` takes besides floats, so a whole number
  // may be written without a point. Strings and null are still refused.
  EXPECT_EQ(read_f64(Value(5)).value(), 5.0);
  EXPECT_EQ(read_f64(Value(-5)).value(), -5.0);
  EXPECT_EQ(read_f64(Value("5")).error().text(), "invalid type: string \"5\", expected f64");
  EXPECT_EQ(read_f64(Value()).error().text(), "invalid type: unit value, expected f64");
  EXPECT_EQ(read_bool(Value(1)).error().text(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(Value(true)).error().text(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ((read_list<bool>(Value::object(), read_bool)).error().text(), "invalid type: map, expected a sequence");
  // The element's own error is passed on as it is, without its index in the list.
  EXPECT_EQ((read_list<bool>(*parse("[true,1]"), read_bool)).error().text(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ((read_map<bool>(Value::array(), read_bool)).error().text(), "invalid type: sequence, expected a map");
  auto m = read_map<std::uint32_t>(*parse(R"({"b":1,"a":2,"b":3})"), read_u32);
  ASSERT_TRUE(m);
  // In a map the last of the repeated keys wins, so `b` is 3. This differs from `find`, which
  // gives the first, and from record fields, where a repeat is an error.
  EXPECT_EQ(*m, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
  // The outer result is a success holding an empty optional: null is a valid reading here, not a
  // failure.
  EXPECT_EQ((read_optional<bool>(Value(), read_bool)).value(), std::nullopt);
  EXPECT_EQ(read_string(*parse(R"("a\"b")")).value(), "a\"b");
}

// The result is the position in `names`, so the order of that array decides what is returned:
// `wifi` gives 1.
TEST(JsonReadUnitVariant, ReadsANameOrASingleKeyMap) {
  constexpr std::string_view names[] = {"ethernet", "wifi"};
  auto unit = [&](std::string_view text) -> std::string {
    auto r = read_unit_variant(*parse(text), names);
    return r ? std::to_string(*r) : r.error().text();
  };
  // In the map form the key names the variant, and its value must be null or an empty object, as
  // there is no content to read. Zero keys or two are refused before any name is looked up.
  const Case cases[] = {
      {R"("wifi")", "1"},
      {R"({"wifi":null})", "1"},
      {R"({"ethernet":{}})", "0"},
      {R"("Wifi")", "unknown variant `Wifi`, expected `ethernet` or `wifi`"},
      {R"({"lte":null})", "unknown variant `lte`, expected `ethernet` or `wifi`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"wifi":null,"ethernet":null})", "invalid value: map, expected map with a single key"},
      {R"({"wifi":1})", "invalid type: integer `1`, expected unit"},
      {R"({"wifi":{"a":1}})", "invalid type: map, expected unit"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[\"wifi\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit(c.text), c.result) << "text: " << c.text;
  constexpr std::string_view one[] = {"only"};
  // The wording depends on the number of names: one stands alone, two are joined by `or`, and
  // three, as in the `Msg` tests, are listed after `one of`.
  EXPECT_EQ(read_unit_variant(Value("x"), one).error().text(), "unknown variant `x`, expected `only`");
}

// An absent field is judged by its presence class in both forms, but the array form is stricter:
// `{"x":1}` is enough, while `[1]` is refused because the optional label needs an explicit null.
TEST(JsonReadRecord, ObjectAndArrayFormsFollowThePresenceClasses) {
  auto point = [](std::string_view text) -> std::string {
    auto r = read_point(*parse(text));
    return r ? show(*r) : r.error().text();
  };
  // Members are read in text order and the first problem ends the reading. `{"x":"1","x":1}`
  // therefore reports the string in the first `x`, not the repeat, whereas `{"x":1,"x":1}` gets as
  // far as the duplicate. The array errors differ by direction: too short names the record, too
  // long names the number of elements.
  const Case cases[] = {
      {R"({"x":1})", "Point { x: 1, label: None, pinned: true }"},
      {R"({"label":null,"x":1,"pinned":false,"other":[{}]})", "Point { x: 1, label: None, pinned: false }"},
      {R"({"\u0078":1,"label":"\u00e9"})", "Point { x: 1, label: Some(\"\xc3\xa9\"), pinned: true }"},
      {R"([1,null])", "Point { x: 1, label: None, pinned: true }"},
      {R"([1,"a",false])", "Point { x: 1, label: Some(\"a\"), pinned: false }"},
      {R"({"label":"a"})", "missing field `x`"},
      {R"({"x":1,"x":1})", "duplicate field `x`"},
      {R"({"x":"1","x":1})", "invalid type: string \"1\", expected u32"},
      {R"({"x":1,"label":"a","label":"a"})", "duplicate field `label`"},
      {R"([1])", "invalid length 1, expected struct Point with 3 elements"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements"},
      {R"([1,null,true,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"("p")", "invalid type: string \"p\", expected struct Point"},
  };
  for (const auto& c : cases) EXPECT_EQ(point(c.text), c.result) << "text: " << c.text;
}

TEST(JsonReadError, ConvertsToAnErrorValueWithItsDisplayText) {
  auto r = parse("[1,]");
  // Stops the test if the text was accepted, because there would be no error to convert below.
  ASSERT_FALSE(r);
  // The conversion keeps the full text with its position and files the error under the kind for
  // bad input.
  Error e = to_error(r.error());
  EXPECT_EQ(e.message(), "trailing comma at line 1 column 4");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace nimbrel::protocol::json
