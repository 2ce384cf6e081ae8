#pragma once
// The system's one JSON engine: a value model, a parser whose error texts and
// positions are part of the wire interface, a compact and a pretty writer, and
// the building blocks every record and message reader is made of (records,
// tagged unions, unit enumerations, field values) with their exact error
// texts. Browser messages, peer frames and peers.json all go through here.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::protocol::json {

class Value;

struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // text order, repeated keys kept

enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object };

// A parsed or to-be-written JSON value. Integers keep their sign class the
// way the reader found them: a non-negative integer is Uint (up to 2^64-1),
// a negative one Int (down to -2^63); any other number is Float.
class Value {
 public:
  // The constructors are defined below Member: a Value holds objects, whose
  // members hold Values, so their bodies need both types complete.
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(unsigned u);
  Value(std::int64_t i);  // stored as Uint when non-negative
  Value(std::uint64_t u);
  Value(long long i);
  Value(unsigned long long u);
  Value(double d);
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);

  static Value object();
  static Value array();

  Type type() const;
  bool is_null() const { return type() == Type::Null; }

  // Accessors; calling one of the wrong type is a programming error.
  bool as_bool() const;
  std::int64_t as_int() const;   // Type::Int
  std::uint64_t as_uint() const; // Type::Uint
  double as_double() const;      // Type::Float
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Appends a member to an object (writers add members in declaration order)
  // and gives this object back, so calls chain.
  Value& add(std::string key, Value value);
  // Appends an element to an array and gives this array back.
  Value& push(Value value);

  // The first member named `key` of an object, or null when there is none
  // (or this is not an object).
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(long long i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned long long u) : Value(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
inline Value::Value(std::string_view s) : v_(std::in_place_type<std::string>, s.data(), s.size()) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::object() { return Value(Object{}); }
inline Value Value::array() { return Value(Array{}); }

// ---------------------------------------------------------------- errors

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes of that line up to the last one examined
};

// One reading error. Its text is what the website or a peer is told.
struct ReadError {
  std::string message;
  std::optional<Position> position;
  // "{message}" or "{message} at line {line} column {column}".
  std::string text() const;
};

// The same failure as a chained error value, for callers outside the readers.
Error to_error(const ReadError& error);

template <class T>
using Read = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline std::unexpected<ReadError> refuse(std::string message) {
  return std::unexpected<ReadError>(ReadError{std::move(message), std::nullopt});
}
inline std::unexpected<ReadError> refuse(ReadError error) {
  return std::unexpected<ReadError>(std::move(error));
}

// What was found, as the error texts name it: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "unit value", "sequence", "map".
std::string describe(const Value& found);

ReadError invalid_type(const Value& found, std::string_view expected);   // "invalid type: {}, expected {}"
ReadError invalid_value(const Value& found, std::string_view expected);  // "invalid value: {}, expected {}"
ReadError missing_field(std::string_view name);                          // "missing field `{}`"
ReadError duplicate_field(std::string_view name);                        // "duplicate field `{}`"
ReadError invalid_length(std::size_t count, std::string_view expected);  // "invalid length {}, expected {}"
// "unknown variant `{}`, expected {}" with the names listed by `expected_names`.
ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "1 element in sequence" / "{n} elements in sequence".
std::string elements_in_sequence(std::size_t n);

// ---------------------------------------------------------------- text

// Parses exactly one JSON value (white space around it allowed). Syntax
// errors carry the serde-compatible texts ("expected value", "trailing
// characters", "recursion limit exceeded", ...) and a position. Arrays and
// objects may nest 127 levels deep.
Read<Value> parse(std::string_view text);

// Compact form: no white space, members in the order held.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);
// Files: two-space indentation, one member or element per line.
std::string write_pretty(const Value& value);

// The writer's form of a double: shortest round-trip digits; plain notation
// (with a fraction part) for decimal exponents -5..15 and zero, otherwise
// scientific ("1e+16", "2.5e-7"); non-finite values are written as null.
std::string format_double(double d);
// Appends a JSON string literal with the writer's escapes.
void write_string(std::string& out, std::string_view text);
// The scalars as the compact writer appends them, for writers that stream a
// message straight to text instead of building a Value first.
void write_uint(std::string& out, std::uint64_t n);
void write_int(std::string& out, std::int64_t n);
void write_double(std::string& out, double d);  // null when not finite

// ---------------------------------------------------------------- field values

// Each reads one field value and refuses anything else with the exact text.
Read<bool> read_bool(const Value& v);                 // expected "a boolean"
Read<std::string> read_string(const Value& v);        // expected "a string"
Read<std::uint8_t> read_u8(const Value& v);           // "u8"
Read<std::uint16_t> read_u16(const Value& v);         // "u16"
Read<std::uint32_t> read_u32(const Value& v);         // "u32"
Read<std::uint64_t> read_u64(const Value& v);         // "u64"
Read<std::int32_t> read_i32(const Value& v);          // "i32"
Read<std::int64_t> read_i64(const Value& v);          // "i64"
Read<double> read_f64(const Value& v);                // "f64"; integers convert

// null reads as absent; anything else through `inner`.
template <class T, class F>
Read<std::optional<T>> read_optional(const Value& v, F inner) {
  if (v.is_null()) return std::optional<T>{};
  auto r = inner(v);
  if (!r) return refuse(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A list: a JSON array only ("a sequence"); each element through `inner`.
template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, F inner) {
  if (v.type() != Type::Array) return refuse(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto r = inner(e);
    if (!r) return refuse(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A map from text keys: a JSON object only ("a map"); a repeated key keeps
// the value given last.
template <class T, class F>
Read<std::map<std::string, T>> read_map(const Value& v, F inner) {
  if (v.type() != Type::Object) return refuse(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const Member& m : v.as_object()) {
    auto r = inner(m.value);
    if (!r) return refuse(std::move(r.error()));
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------- records

// What a missing member or element does.
enum class Presence {
  Required,   // fails the reading
  Optional,   // absent (object form); the array form still needs the element (null)
  Defaulted,  // keeps the default the record was constructed with
};

// The members or elements a record or variant body is read from: the members
// of the object form (for a union, every member but the tag, in text order)
// or the elements of the array form (for a union, those after the tag).
struct Body {
  bool array_form = false;
  std::vector<const Member*> members;
  std::span<const Value> elements;
};

// The core of every record reader (the codec tables drive it): `name_text` is "struct NodeAddress" or
// "struct variant Metric::Reading". Calls `read_field(index, value)` for each
// member or element matched to field `index`, in text order, and reports
// missing, repeated and surplus members with the exact texts.
struct FieldInfo {
  std::string_view name;
  Presence presence = Presence::Required;
};
ReadStatus read_body(const Body& body, std::string_view name_text, std::span<const FieldInfo> fields,
                     const void* ctx, ReadStatus (*read_field)(const void* ctx, std::size_t index, const Value& v));

// Builds the body of a record value: an object's members or an array's
// elements; any other JSON type fails as invalid type "struct {record}".
Read<Body> record_body(const Value& v, std::string_view record_name);

// ---------------------------------------------------------------- unions

// A union with data: its CamelCase type name, its tag member, and its
// variants' CamelCase and wire names in declaration (index) order.
struct UnionSpec {
  std::string_view type_name;            // "ClientMsg"
  std::string_view tag;                  // "type"
  std::span<const std::string_view> camel_names;  // "Hello", ...
  std::span<const std::string_view> wire_names;   // "hello", ...
};

struct Tagged {
  std::size_t index = 0;
  Body body;
};

// The tag step of a nested reading (from an already parsed value): object or
// array form, the tag by wire name or, here only, by integer index. Errors
// carry no position. The body points into `v`.
Read<Tagged> read_tag(const Value& v, const UnionSpec& spec);

// "struct variant {Type}::{Variant}".
std::string variant_name_text(const UnionSpec& spec, std::size_t index);

// A nested reading of a whole union value.
template <class T>
Read<T> read_union(const Value& v, const UnionSpec& spec, Read<T> (*read_variant)(std::size_t index, const Body& body)) {
  auto t = read_tag(v, spec);
  if (!t) return refuse(std::move(t.error()));
  return read_variant(t->index, t->body);
}

// A top-level reading of a union from the whole text of one message: the
// outer object or array is scanned here, so syntax errors and the errors of
// the tag step carry the position the scanner had reached; the tag must be a
// string; `read_variant` then reads the held body (its errors carry no
// position); finally anything but white space after the value fails with
// "trailing characters".
Read<std::size_t> read_top_level_raw(std::string_view text, const UnionSpec& spec,
                                     const void* ctx,
                                     ReadStatus (*read_variant)(const void* ctx, std::size_t index, const Body& body));

template <class T>
Read<T> read_top_level(std::string_view text, const UnionSpec& spec,
                       Read<T> (*read_variant)(std::size_t index, const Body& body)) {
  struct Ctx {
    Read<T> (*fn)(std::size_t, const Body&);
    std::optional<T> out;
  } ctx{read_variant, std::nullopt};
  auto r = read_top_level_raw(text, spec, &ctx, [](const void* c, std::size_t i, const Body& b) -> ReadStatus {
    auto* x = const_cast<Ctx*>(static_cast<const Ctx*>(c));
    auto v = x->fn(i, b);
    if (!v) return refuse(std::move(v.error()));
    x->out.emplace(std::move(*v));
    return {};
  });
  if (!r) return refuse(std::move(r.error()));
  return std::move(*ctx.out);
}

// A union without data: a string naming a variant, or an object with exactly
// one member named so whose value is null or an empty object. Gives the
// variant's index.
Read<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> wire_names);

// ---------------------------------------------------------------- diagnostics

// The diagnostic rendering used inside error texts.
std::string debug_string(std::string_view text);  // "\"a\\\"b\""
std::string debug_double(double d);               // 1.0, 1e16, 1.5e-7, NaN, inf
template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F render) {
  return v ? "Some(" + render(*v) + ")" : std::string("None");
}

// Renders "Name { a: 1, b: \"x\" }", or "Name" without fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, const std::string& rendered);
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace nimbrel::protocol::json
