#pragma once
// How records and messages are described in JSON: the messages of msg/, the
// fleet records, and whatever else has a field list (peer frames, the pinned
// peers file). Every record, and every variant of a tagged union, is a table
// of fields; a field names its member, its presence class and the codec of
// its value type. One reader, one writer and one diagnostic renderer walk
// those tables, so a type is nothing but its table: adding a variant never
// means writing another reader.
//
// A codec is a struct with `type`, a static `put(out, value)` that appends
// the compact text, a static `write(value) -> json::Value` for callers that
// want the tree, and where the type is read or rendered, static
// `read(json) -> Read<type>` and `debug(value) -> text`. Write-only types
// (what only the website receives) simply have no `read`.
//
// `put` and `write` give the same bytes. `put` is what replies use: it walks
// the tables straight into the output, with no tree in between, so a reply
// costs its text and nothing else.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json::codec {

using json::Presence;
using json::Read;
using json::ReadStatus;
using json::Value;

template <class C>
concept Readable = requires(const Value& v) { C::read(v); };
template <class C>
concept Renderable = requires(const typename C::type& x) { C::debug(x); };

// ---------------------------------------------------------------- scalars

struct Text {
  using type = std::string;
  static Read<type> read(const Value& v) { return json::read_string(v); }
  static Value write(const type& s) { return Value(s); }
  static void put(std::string& out, const type& s) { json::write_string(out, s); }
  static std::string debug(const type& s) { return json::debug_string(s); }
};

struct Bool {
  using type = bool;
  static Read<type> read(const Value& v) { return json::read_bool(v); }
  static Value write(bool b) { return Value(b); }
  static void put(std::string& out, bool b) { out.append(b ? "true" : "false"); }
  static std::string debug(bool b) { return b ? "true" : "false"; }
};

template <class I, Read<I> (*R)(const Value&)>
struct Unsigned {
  using type = I;
  static Read<type> read(const Value& v) { return R(v); }
  static Value write(type n) { return Value(static_cast<std::uint64_t>(n)); }
  static void put(std::string& out, type n) { json::write_uint(out, n); }
  static std::string debug(type n) { return std::to_string(n); }
};
using U8 = Unsigned<std::uint8_t, json::read_u8>;
using U16 = Unsigned<std::uint16_t, json::read_u16>;
using U32 = Unsigned<std::uint32_t, json::read_u32>;
using U64 = Unsigned<std::uint64_t, json::read_u64>;

struct F64 {
  using type = double;
  static Read<type> read(const Value& v) { return json::read_f64(v); }
  static Value write(double d) { return Value(d); }  // the writer turns non-finite into null
  static void put(std::string& out, double d) { json::write_double(out, d); }
  static std::string debug(double d) { return json::debug_double(d); }
};

// ---------------------------------------------------------------- composites

template <class C>
struct Opt {
  using type = std::optional<typename C::type>;
  static Read<type> read(const Value& v)
    requires Readable<C>
  {
    return json::read_optional<typename C::type>(v, C::read);
  }
  static Value write(const type& x) { return x ? C::write(*x) : Value(); }
  static void put(std::string& out, const type& x) {
    if (x)
      C::put(out, *x);
    else
      out.append("null");
  }
  static std::string debug(const type& x)
    requires Renderable<C>
  {
    return json::debug_optional(x, [](const auto& v) { return C::debug(v); });
  }
};

template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static Read<type> read(const Value& v)
    requires Readable<C>
  {
    return json::read_list<typename C::type>(v, C::read);
  }
  static Value write(const type& xs) {
    Value out = Value::array();
    for (const auto& x : xs) out.push(C::write(x));
    return out;
  }
  static void put(std::string& out, const type& xs) {
    out.push_back('[');
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out.push_back(',');
      C::put(out, xs[i]);
    }
    out.push_back(']');
  }
  static std::string debug(const type& xs)
    requires Renderable<C>
  {
    std::string s = "[";
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + C::debug(xs[i]);
    return s + "]";
  }
};

// A type whose JSON form, reader and rendering are free functions declared
// with it: `to_json(x)`, `write_json(out, x)` and `debug(x)`, found by
// argument-dependent lookup, and the reader `R` (nullptr for a type that is
// only written). The records nested in messages, and the message types of
// one family nested in another. A type without `write_json` is streamed
// through its tree.
template <class T>
auto to_json_of(const T& x) -> decltype(to_json(x)) {
  return to_json(x);
}
template <class T>
concept Streamed = requires(std::string& out, const T& x) { write_json(out, x); };
template <class T>
void put_of(std::string& out, const T& x) {
  if constexpr (Streamed<T>)
    write_json(out, x);
  else
    json::write_to(out, to_json(x));
}
template <class T>
auto debug_of(const T& x) -> decltype(debug(x)) {
  return debug(x);
}

template <class T, auto R = nullptr>
struct Via {
  using type = T;
  static Value write(const T& x) { return to_json_of(x); }
  static void put(std::string& out, const T& x) { put_of(out, x); }
  static Read<T> read(const Value& v)
    requires(!std::is_null_pointer_v<decltype(R)>)
  {
    return R(v);
  }
  static std::string debug(const T& x)
    requires requires { debug_of(x); }
  {
    return debug_of(x);
  }
};

// ---------------------------------------------------------------- fields

template <auto M>
struct MemberOf;
template <class T, class V, V T::*M>
struct MemberOf<M> {
  using owner = T;
  using value = V;
};

// One field: the member it is held in, the codec of its value, its presence
// class and its wire name.
template <auto M, class C, Presence P>
struct FieldDef {
  using owner = typename MemberOf<M>::owner;
  using value = typename C::type;
  using codec = C;
  static constexpr Presence presence = P;
  static_assert(std::is_same_v<typename MemberOf<M>::value, value>, "the codec does not fit the member");
  static const value& get(const owner& x) { return x.*M; }
  std::string_view name;
};

// field<&Hello::token, Text>("token") describes the member `token` of Hello.
// A table lists the fields in declaration order, which is also the order of
// the struct's members: readers build the struct from the fields positionally.
template <auto M, class C, Presence P = Presence::Required>
constexpr FieldDef<M, C, P> field(std::string_view name) {
  return {name};
}

// A staged field value: what was read, or for a missing defaulted or optional
// field its value-initialised default. Only required fields lack a default,
// and read_body has already refused their absence.
template <class V>
V take_staged(std::optional<V>& slot) {
  if constexpr (std::is_default_constructible_v<V>) {
    if (!slot) return V{};
  }
  return std::move(*slot);
}

// Reads the fields of `Fields` (a tuple of FieldDef) from a record or
// variant body and builds T from them. Values are staged first and T is
// built at the end, so T need not be default-constructible (a RecipeId has
// no empty value).
template <class T, class Fields>
Read<T> read_struct(const json::Body& body, std::string_view name_text, const Fields& fields) {
  constexpr std::size_t N = std::tuple_size_v<Fields>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Read<T> {
    using Staged = std::tuple<std::optional<typename std::tuple_element_t<I, Fields>::value>...>;
    Staged staged;
    const std::array<json::FieldInfo, N> info{
        json::FieldInfo{std::get<I>(fields).name, std::tuple_element_t<I, Fields>::presence}...};
    using Slot = ReadStatus (*)(const Value&, Staged&);
    static constexpr std::array<Slot, N> slots{+[](const Value& v, Staged& s) -> ReadStatus {
      auto r = std::tuple_element_t<I, Fields>::codec::read(v);
      if (!r) return json::refuse(std::move(r.error()));
      std::get<I>(s).emplace(std::move(*r));
      return {};
    }...};
    auto st = json::read_body(body, name_text, info, &staged, [](const void* c, std::size_t i, const Value& v) {
      return slots[i](v, *static_cast<Staged*>(const_cast<void*>(c)));
    });
    if (!st) return json::refuse(std::move(st.error()));
    return T{take_staged(std::get<I>(staged))...};
  }(std::make_index_sequence<N>{});
}

// Adds each field to the object `out`, in table order.
template <class T, class Fields>
void write_fields(Value& out, const Fields& fields, const T& x) {
  std::apply([&](const auto&... f) { (out.add(std::string(f.name), std::decay_t<decltype(f)>::codec::write(f.get(x))), ...); },
             fields);
}

// Appends "\"name\":value" for each field, in table order, each after a
// comma unless it is the first member of the object (`leading`: nothing
// precedes the fields, as in a record; a union's tag does).
template <class T, class Fields>
void put_fields(std::string& out, const Fields& fields, const T& x, bool leading) {
  std::apply(
      [&](const auto&... f) {
        ((leading ? void() : out.push_back(','), leading = false, json::write_string(out, f.name), out.push_back(':'),
          std::decay_t<decltype(f)>::codec::put(out, f.get(x))),
         ...);
      },
      fields);
}

template <class T, class Fields>
std::string debug_fields(std::string_view name, const Fields& fields, const T& x) {
  json::DebugStruct d(name);
  std::apply([&](const auto&... f) { (d.field(f.name, std::decay_t<decltype(f)>::codec::debug(f.get(x))), ...); },
             fields);
  return d.finish();
}

// ---------------------------------------------------------------- schemas

// Specialised, in the .cc of each family, for every record (`name`,
// `fields`), every union variant (`camel`, `wire`, `fields`) and every union
// wrapper (`name`, `tag`). `fields` is a std::tuple of field<...>(...).
template <class T>
struct Schema;

template <class T>
struct Record {
  static Read<T> read(const Value& v) {
    auto body = json::record_body(v, Schema<T>::name);
    if (!body) return json::refuse(std::move(body.error()));
    return read_struct<T>(*body, "struct " + std::string(Schema<T>::name), Schema<T>::fields);
  }
  static Value write(const T& x) {
    Value out = Value::object();
    write_fields(out, Schema<T>::fields, x);
    return out;
  }
  static void put(std::string& out, const T& x) {
    out.push_back('{');
    put_fields(out, Schema<T>::fields, x, true);
    out.push_back('}');
  }
  static std::string debug(const T& x) { return debug_fields(Schema<T>::name, Schema<T>::fields, x); }
};

// The std::variant a union's wrapper holds: its member `value`, or the
// member its Schema names as `held` where the wrapper calls it otherwise.
template <class U>
constexpr const auto& held(const U& u) {
  if constexpr (requires { Schema<U>::held; })
    return u.*(Schema<U>::held);
  else
    return u.value;
}

// A tagged union held as a wrapper `U` whose variant member (see held) is a
// std::variant of the variant structs, in declaration (index) order.
template <class U, class V = std::remove_cvref_t<decltype(held(std::declval<const U&>()))>>
struct Union;

template <class U, class... A>
struct Union<U, std::variant<A...>> {
  static constexpr std::array<std::string_view, sizeof...(A)> camel{Schema<A>::camel...};
  static constexpr std::array<std::string_view, sizeof...(A)> wire{Schema<A>::wire...};

  static const json::UnionSpec& spec() {
    static const json::UnionSpec s{Schema<U>::name, Schema<U>::tag, camel, wire};
    return s;
  }

  template <class Alt>
  static Read<U> read_alt(const json::Body& body) {
    std::string name_text = "struct variant " + std::string(Schema<U>::name) + "::" + std::string(Schema<Alt>::camel);
    auto alt = read_struct<Alt>(body, name_text, Schema<Alt>::fields);
    if (!alt) return json::refuse(std::move(alt.error()));
    return U{std::move(*alt)};
  }

  static Read<U> read_variant(std::size_t index, const json::Body& body) {
    static constexpr std::array<Read<U> (*)(const json::Body&), sizeof...(A)> readers{&read_alt<A>...};
    return readers[index](body);
  }

  // A nested reading: the tag may also be the variant's index.
  static Read<U> read(const Value& v) { return json::read_union<U>(v, spec(), &read_variant); }
  // A top-level reading of a whole text: positions, and a string tag only.
  static Read<U> read_text(std::string_view text) { return json::read_top_level<U>(text, spec(), &read_variant); }

  // The tag first, then the variant's fields; a variant without fields is
  // the object holding the tag alone.
  static Value write(const U& u) {
    return std::visit(
        [](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          Value out = Value::object();
          out.add(std::string(Schema<U>::tag), Value(Schema<Alt>::wire));
          write_fields(out, Schema<Alt>::fields, alt);
          return out;
        },
        held(u));
  }

  static void put(std::string& out, const U& u) {
    std::visit(
        [&out](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          out.push_back('{');
          json::write_string(out, Schema<U>::tag);
          out.push_back(':');
          json::write_string(out, Schema<Alt>::wire);
          put_fields(out, Schema<Alt>::fields, alt, false);
          out.push_back('}');
        },
        held(u));
  }

  static std::string debug(const U& u) {
    return std::visit(
        [](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          return debug_fields(Schema<Alt>::camel, Schema<Alt>::fields, alt);
        },
        held(u));
  }
};

}  // namespace nimbrel::protocol::json::codec
