// Readers of field values, records and unions, with the error texts that
// peers and the website see.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "nimbrelctl-protocol/json/detail.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {

// ---------------------------------------------------------------- errors

std::string ReadError::text() const {
  // A position is present only on errors that went through the scanner; errors raised while
  // reading an already parsed value carry the message alone.
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Error to_error(const ReadError& error) { return Error(error.text(), ErrorKind::InvalidInput); }

// The result is the middle part of the texts built by invalid_type and invalid_value. Booleans,
// numbers and strings show their value, while arrays and objects are told by kind alone, so a
// large body does not end up in the message.
std::string describe(const Value& found) {
  switch (found.type()) {
    case Type::Null:
      return "unit value";
    case Type::Bool:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int:
      return fmt::format("integer `{}`", found.as_int());
    case Type::Uint:
      return fmt::format("integer `{}`", found.as_uint());
    case Type::Float: {
      double d = found.as_double();
      std::string out = "floating point `";
      if (std::isnan(d)) {
        out.append("NaN");
      } else if (std::isinf(d)) {
        out.append(d > 0 ? "inf" : "-inf");
      } else {
        // Plain decimal whatever the magnitude: 1e300 is told digit by digit.
        detail::append_shortest(out, d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), false);
      }
      out.push_back('`');
      return out;
    }
    case Type::String:
      return "string " + debug_string(found.as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  // Every listed case returns, so this is reached only if type() yields something outside them.
  // With no default label, a compiler can still warn when a new kind is left out of the switch.
  return "unit value";
}

// For a value of the wrong JSON kind; invalid_value is for the right kind with unacceptable
// content. Neither sets a position, because a parsed value is all they see; the top-level scan
// adds one through positioned().
ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(found), expected), std::nullopt};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe(found), expected), std::nullopt};
}

ReadError missing_field(std::string_view name) {
  return ReadError{fmt::format("missing field `{}`", name), std::nullopt};
}

ReadError duplicate_field(std::string_view name) {
  return ReadError{fmt::format("duplicate field `{}`", name), std::nullopt};
}

ReadError invalid_length(std::size_t count, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", count, expected), std::nullopt};
}

// The wording depends on the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`. An empty list
// would give a bare "one of ", which is why unknown_variant handles that case before calling here.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  if (names.empty()) return ReadError{fmt::format("unknown variant `{}`, there are no variants", given), std::nullopt};
  return ReadError{fmt::format("unknown variant `{}`, expected {}", given, expected_names(names)), std::nullopt};
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// ---------------------------------------------------------------- field values

Read<bool> read_bool(const Value& v) {
  if (v.type() != Type::Bool) return refuse(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Read<std::string> read_string(const Value& v) {
  if (v.type() != Type::String) return refuse(invalid_type(v, "a string"));
  return v.as_string();
}

namespace {

// An integer of type T: any other JSON kind is the wrong type; an integer
// that T cannot hold is the wrong value. Nothing is rounded or clamped.
template <class T>
Read<T> read_integer(const Value& v, std::string_view expected) {
  switch (v.type()) {
    case Type::Uint: {
      std::uint64_t u = v.as_uint();
      // The largest T is never negative, so widening it to 64 unsigned bits keeps its value for
      // signed types too. For u8, 255 passes and 256 is refused; for i32, 2147483648 is refused
      // before the cast could change it.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse(invalid_value(v, expected));
      return static_cast<T>(u);
    }
    case Type::Int: {
      std::int64_t i = v.as_int();
      // An Int is refused for unsigned targets without a look at its value, and signed targets
      // check only the lower bound. Both rely on Int carrying negative numbers, with zero and
      // above arriving as Uint.
      if constexpr (std::is_unsigned_v<T>) {
        return refuse(invalid_value(v, expected));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return refuse(invalid_value(v, expected));
        return static_cast<T>(i);
      }
    }
    // A Float lands here even when it is whole, so 1.0 is a wrong type for an integer field, not a
    // wrong value.
    default:
      return refuse(invalid_type(v, expected));
  }
}

}  // namespace

Read<std::uint8_t> read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }

// Integers are accepted as well and converted, which can round: above 2^53 not every integer has a
// double, so 9007199254740993 becomes 9007199254740992.
Read<double> read_f64(const Value& v) {
  switch (v.type()) {
    case Type::Float:
      return v.as_double();
    case Type::Uint:
      return static_cast<double>(v.as_uint());
    case Type::Int:
      return static_cast<double>(v.as_int());
    default:
      return refuse(invalid_type(v, "f64"));
  }
}

// ---------------------------------------------------------------- records

ReadStatus read_body(const Body& body, std::string_view name_text, std::span<const FieldInfo> fields,
                     const void* ctx, ReadStatus (*read_field)(const void* ctx, std::size_t index, const Value& v)) {
  // In array form the fields are matched by place, in the order of the field table, so reordering
  // that table changes which element each field takes. A defaulted field with no element left is
  // passed over without calling read_field.
  if (body.array_form) {
    std::size_t given = body.elements.size();
    std::size_t next = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (next < given) {
        auto st = read_field(ctx, i, body.elements[next++]);
        if (!st) return st;
      } else if (fields[i].presence != Presence::Defaulted) {
        // In an array only Defaulted fields may be absent; any other presence is an error, even
        // one that the object form lets a sender omit. The length reported is the index of the
        // field left without an element: three fields with nothing defaulted and two elements give
        // "invalid length 2".
        std::string expected = fields.size() == 1 ? fmt::format("{} with 1 element", name_text)
                                                  : fmt::format("{} with {} elements", name_text, fields.size());
        return refuse(invalid_length(i, expected));
      }
    }
    // Surplus elements are noticed only after every field has been read, so a bad element is
    // reported first. Five elements for three fields give "invalid length 5, expected 3 elements
    // in sequence".
    if (next < given) return refuse(invalid_length(given, elements_in_sequence(fields.size())));
    return {};
  }

  // Up to 64 fields are tracked on the stack and larger records use the heap vector. seen and mark
  // must choose between the two by the same test, or duplicates and missing fields would be
  // misjudged.
  constexpr std::size_t kInline = 64;
  bool inline_seen[kInline] = {};
  std::vector<bool> heap_seen;
  if (fields.size() > kInline) heap_seen.resize(fields.size());
  auto seen = [&](std::size_t i) -> bool { return fields.size() > kInline ? heap_seen[i] : inline_seen[i]; };
  auto mark = [&](std::size_t i) {
    if (fields.size() > kInline) {
      heap_seen[i] = true;
    } else {
      inline_seen[i] = true;
    }
  };
  // Members are handled in the order they were sent, so the first faulty one decides the error.
  // Each is looked up by a linear search of the field table.
  for (const Member* m : body.members) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != m->key) ++i;
    if (i == fields.size()) continue;  // unknown members are skipped
    // The check comes before read_field, so a repeated member is refused without its second value
    // being read. The first value has already been handed over by then.
    if (seen(i)) return refuse(duplicate_field(fields[i].name));
    mark(i);
    auto st = read_field(ctx, i, m->value);
    if (!st) return st;
  }
  // Absence can be judged only once all members are seen, so a bad value is reported ahead of a
  // missing field. Missing fields are reported in table order, and a field that is not Required is
  // left as the caller had it.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen(i) && fields[i].presence == Presence::Required) return refuse(missing_field(fields[i].name));
  }
  return {};
}

// The body does not own anything: it holds pointers to the members of v, or a view of its
// elements, so v must outlive it and stay unchanged while it is in use.
Read<Body> record_body(const Value& v, std::string_view record_name) {
  Body body;
  if (v.type() == Type::Object) {
    const Object& members = v.as_object();
    body.members.reserve(members.size());
    for (const Member& m : members) body.members.push_back(&m);
    return body;
  }
  if (v.type() == Type::Array) {
    body.array_form = true;
    body.elements = v.as_array();
    return body;
  }
  return refuse(invalid_type(v, fmt::format("struct {}", record_name)));
}

// ---------------------------------------------------------------- unions

std::string variant_name_text(const UnionSpec& spec, std::size_t index) {
  // The index is used unchecked, so it must be one that a tag lookup returned, and camel_names
  // must run parallel to wire_names.
  return fmt::format("struct variant {}::{}", spec.type_name, spec.camel_names[index]);
}

namespace {

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view given) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == given) return i;
  }
  return std::nullopt;
}

Read<std::size_t> variant_by_name(const UnionSpec& spec, std::string_view given) {
  if (auto i = find_name(spec.wire_names, given)) return *i;
  return refuse(unknown_variant(given, spec.wire_names));
}

// A tag inside an already parsed message may also be the variant's index.
Read<std::size_t> nested_tag(const Value& tag, const UnionSpec& spec) {
  // With three variants, a tag of 2 picks the last one and 3 is refused as an invalid value. A
  // negative or fractional number falls through to the wrong type error.
  if (tag.type() == Type::String) return variant_by_name(spec, tag.as_string());
  if (tag.type() == Type::Uint) {
    if (tag.as_uint() < spec.wire_names.size()) return static_cast<std::size_t>(tag.as_uint());
    return refuse(invalid_value(tag, fmt::format("variant index 0 <= i < {}", spec.wire_names.size())));
  }
  return refuse(invalid_type(tag, "variant identifier"));
}

std::string tagged_enum_text(const UnionSpec& spec) { return fmt::format("internally tagged enum {}", spec.type_name); }

}  // namespace

// The tag may stand anywhere among the members; all others go into the body in their original
// order. As with record_body, the result points into v and must not outlive it.
Read<Tagged> read_tag(const Value& v, const UnionSpec& spec) {
  Tagged out;
  if (v.type() == Type::Object) {
    const Object& members = v.as_object();
    out.body.members.reserve(members.size());
    bool have_tag = false;
    for (const Member& m : members) {
      if (m.key != spec.tag) {
        out.body.members.push_back(&m);
        continue;
      }
      // A second tag is refused even if it names the same variant, and before its value is looked
      // at.
      if (have_tag) return refuse(duplicate_field(spec.tag));
      auto index = nested_tag(m.value, spec);
      if (!index) return refuse(std::move(index.error()));
      out.index = *index;
      have_tag = true;
    }
    if (!have_tag) return refuse(missing_field(spec.tag));
    return out;
  }
  if (v.type() == Type::Array) {
    const Array& items = v.as_array();
    if (items.empty()) return refuse(missing_field(spec.tag));
    auto index = nested_tag(items[0], spec);
    if (!index) return refuse(std::move(index.error()));
    out.index = *index;
    out.body.array_form = true;
    // The tag is cut off here, so read_body matches and counts only the elements that belong to
    // the variant.
    out.body.elements = std::span<const Value>(items).subspan(1);
    return out;
  }
  return refuse(invalid_type(v, tagged_enum_text(spec)));
}

// A variant without content can be given as its bare name or as an object whose single key is the
// name and whose value is null or an empty object.
Read<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> wire_names) {
  if (v.type() == Type::String) {
    if (auto i = find_name(wire_names, v.as_string())) return *i;
    return refuse(unknown_variant(v.as_string(), wire_names));
  }
  if (v.type() == Type::Object) {
    const Object& members = v.as_object();
    // Both an empty object and one with several keys stop here, which also makes the access to the
    // first member below valid.
    if (members.size() != 1) return refuse(invalid_value(v, "map with a single key"));
    auto i = find_name(wire_names, members[0].key);
    if (!i) return refuse(unknown_variant(members[0].key, wire_names));
    const Value& inner = members[0].value;
    bool unit = inner.is_null() || (inner.type() == Type::Object && inner.as_object().empty());
    if (!unit) return refuse(invalid_type(inner, "unit"));
    return *i;
  }
  return refuse(invalid_type(v, "string or map"));
}

// ---------------------------------------------------------------- top level

namespace {

// Reads the tag value at the scanner: only a string names a variant here;
// anything else is named in the error, positioned where the scan stopped.
bool top_level_tag(detail::Scanner& s, const UnionSpec& spec, std::size_t& index) {
  if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing a value");
  if (s.peek() == '"') {
    s.eat();
    std::string name;
    if (!s.parse_string(name)) return false;
    auto found = variant_by_name(spec, name);
    if (!found) {
      // The lookup knows nothing of the text, so its error gets a position here, after the name
      // has been scanned.
      s.failure() = s.positioned(std::move(found.error()));
      return false;
    }
    index = *found;
    return true;
  }
  // Numbers are refused too, unlike in nested_tag, which takes one as a variant index. The value
  // is obtained only to describe it in the error.
  Value tag;
  if (!s.peek_found_value(tag)) return false;
  s.failure() = s.positioned(invalid_type(tag, "variant identifier"));
  return false;
}

bool colon(detail::Scanner& s) {
  if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing an object");
  if (s.peek() != ':') return s.fail_peek("expected `:`");
  s.eat();
  return true;
}

// An error of the tag step inside an object is placed after the object's
// closing brace when that is all that follows.
bool fail_in_object(detail::Scanner& s, ReadError error) {
  if (s.skip_whitespace() && s.peek() == '}') s.eat();
  s.failure() = s.positioned(std::move(error));
  return false;
}

// Owns what was scanned from the text, while body merely points into members and elements. It has
// to live until read_variant returns, and a copy would have a body that still refers to the
// original.
struct Held {
  std::size_t index = 0;
  Object members;
  Array elements;
  Body body;
};

// Expects the scanner at the opening brace. The tag is resolved as soon as it is met and the other
// members are stored, because the variant they belong to may not be known yet. Failing paths skip
// leave(), as the scan goes no further after an error.
bool scan_object(detail::Scanner& s, const UnionSpec& spec, Held& held) {
  if (!s.enter()) return false;
  s.eat();
  bool have_tag = false;
  bool first = true;
  for (;;) {
    if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing an object");
    char c = s.peek();
    if (c == '}') break;
    if (!first) {
      if (c != ',') return s.fail_peek("expected `,` or `}`");
      s.eat();
      if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing a value");
      c = s.peek();
      // A comma must be followed by another member, so {"a":1,} is refused here instead of ending
      // the loop at the brace.
      if (c == '}') return s.fail_peek("trailing comma");
    }
    first = false;
    if (c != '"') return s.fail_peek("key must be a string");
    s.eat();
    std::string key;
    if (!s.parse_string(key)) return false;
    if (key == spec.tag) {
      if (have_tag) return fail_in_object(s, duplicate_field(spec.tag));
      if (!colon(s)) return false;
      // The name is checked on the spot, so an unknown variant is reported even when the rest of
      // the object is malformed.
      if (!top_level_tag(s, spec, held.index)) return false;
      have_tag = true;
      continue;
    }
    if (!colon(s)) return false;
    // This reference is good only until the next emplace_back, which may move the stored members.
    Member& m = held.members.emplace_back();
    m.key = std::move(key);
    if (!s.parse_value(m.value)) return false;
  }
  s.eat();  // the closing brace
  s.leave();
  if (!have_tag) {
    s.failure() = s.positioned(missing_field(spec.tag));
    return false;
  }
  held.body.members.reserve(held.members.size());
  // The pointers are taken after the last member has been added; gathered inside the loop, they
  // would dangle once the container grew.
  for (const Member& m : held.members) held.body.members.push_back(&m);
  return true;
}

// Expects the scanner at the opening bracket. The first element must be the tag; each later one is
// preceded by a comma, so no flag for the first round is needed as in scan_object.
bool scan_array(detail::Scanner& s, const UnionSpec& spec, Held& held) {
  if (!s.enter()) return false;
  s.eat();
  if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing a list");
  if (s.peek() == ']') {
    s.eat();
    s.failure() = s.positioned(missing_field(spec.tag));
    return false;
  }
  if (!top_level_tag(s, spec, held.index)) return false;
  for (;;) {
    if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing a list");
    char c = s.peek();
    if (c == ']') break;
    if (c != ',') return s.fail_peek("expected `,` or `]`");
    s.eat();
    if (!s.skip_whitespace()) return s.fail_peek("EOF while parsing a value");
    if (s.peek() == ']') return s.fail_peek("trailing comma");
    if (!s.parse_value(held.elements.emplace_back())) return false;
  }
  s.eat();  // the closing bracket
  s.leave();
  held.body.array_form = true;
  // The view is set only now that elements has stopped growing, for the same reason as the member
  // pointers in scan_object.
  held.body.elements = held.elements;
  return true;
}

}  // namespace

Read<std::size_t> read_top_level_raw(std::string_view text, const UnionSpec& spec, const void* ctx,
                                     ReadStatus (*read_variant)(const void* ctx, std::size_t index, const Body& body)) {
  detail::Scanner s(text);
  Held held;
  if (!s.skip_whitespace()) {
    s.fail_peek("EOF while parsing a value");
    return refuse(std::move(s.failure()));
  }
  char c = s.peek();
  if (c == '{') {
    if (!scan_object(s, spec, held)) return refuse(std::move(s.failure()));
  } else if (c == '[') {
    if (!scan_array(s, spec, held)) return refuse(std::move(s.failure()));
  } else {
    Value found;
    // The whole value is parsed before it is refused, so a syntax error inside it takes precedence
    // over the wrong type error.
    if (!s.parse_value(found)) return refuse(std::move(s.failure()));
    return refuse(s.positioned(invalid_type(found, tagged_enum_text(spec))));
  }
  // The body is read from what was held, so its errors have no position.
  auto st = read_variant(ctx, held.index, held.body);
  if (!st) return refuse(std::move(st.error()));
  // Anything but whitespace after the closing bracket or brace is refused. This comes after
  // read_variant, so an error in the body wins over trailing characters, and the callback may
  // already have stored its result when this failure is returned.
  if (s.skip_whitespace()) {
    s.fail_peek("trailing characters");
    return refuse(std::move(s.failure()));
  }
  return held.index;
}

}  // namespace nimbrel::protocol::json
