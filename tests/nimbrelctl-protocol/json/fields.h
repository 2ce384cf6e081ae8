#pragma once
// Record readers written as field tables, for the reader's own tests and
// its fuzzer: they drive read_body the way the codec tables do, with
// nothing of the codec in between, so a fault in the reader shows here on
// its own.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {

// Shorthands for composing readers as template arguments, so that a record's
// field table needs no hand-written function per field:
//   {"label", Presence::Optional, read_into<Point, &Point::label, read_optional_of<read_string>>}
template <auto Reader>
using ReadValueOf = typename decltype(Reader(std::declval<const Value&>()))::value_type;

template <auto Reader>
Read<std::optional<ReadValueOf<Reader>>> read_optional_of(const Value& v) {
  return read_optional<ReadValueOf<Reader>>(v, Reader);
}
template <auto Reader>
Read<std::vector<ReadValueOf<Reader>>> read_list_of(const Value& v) {
  return read_list<ReadValueOf<Reader>>(v, Reader);
}
template <auto Reader>
Read<std::map<std::string, ReadValueOf<Reader>>> read_map_of(const Value& v) {
  return read_map<ReadValueOf<Reader>>(v, Reader);
}

// One field of a record or variant body: its wire name, its presence class,
// and how to read its value into the record. `T` starts default-constructed,
// so a defaulted field's default is its member initializer.
template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  ReadStatus (*read)(const Value& v, T& into);
};

// The usual field reader: reads the value with `Reader` and stores it in
// `Member` of the record.
template <class T, auto Member, auto Reader>
ReadStatus read_into(const Value& v, T& into) {
  auto r = Reader(v);
  if (!r) return refuse(std::move(r.error()));
  into.*Member = std::move(*r);
  return {};
}

template <class T>
ReadStatus read_fields(const Body& body, std::string_view name_text, std::span<const Field<T>> fields, T& out) {
  // Records have a handful of fields: keep their names off the heap.
  constexpr std::size_t kInline = 24;
  FieldInfo inline_info[kInline];
  std::vector<FieldInfo> heap_info;
  std::span<FieldInfo> info;
  if (fields.size() <= kInline) {
    info = std::span<FieldInfo>(inline_info, fields.size());
  } else {
    heap_info.resize(fields.size());
    info = heap_info;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) info[i] = {fields[i].name, fields[i].presence};
  struct Ctx {
    std::span<const Field<T>> fields;
    T* out;
  } ctx{fields, &out};
  return read_body(body, name_text, info, &ctx, [](const void* c, std::size_t i, const Value& v) {
    auto* x = static_cast<const Ctx*>(c);
    return x->fields[i].read(v, *x->out);
  });
}

// A record of type T named `record_name` ("NodeAddress").
template <class T>
Read<T> read_record(const Value& v, std::string_view record_name, std::span<const Field<T>> fields) {
  auto body = record_body(v, record_name);
  if (!body) return refuse(std::move(body.error()));
  T out{};
  std::string name_text = "struct " + std::string(record_name);
  auto st = read_fields(*body, name_text, fields, out);
  if (!st) return refuse(std::move(st.error()));
  return out;
}

}  // namespace nimbrel::protocol::json
