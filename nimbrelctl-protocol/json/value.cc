/*
 * Keeps a JSON value in a variant whose active alternative is its type, with builders that append
 * and return the value for chaining, and accessors that throw std::bad_variant_access on a wrong
 * type.
 */
#include <cassert>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {

// Non-negative numbers are stored unsigned, so Value(5) is a Uint and as_int() throws on it; only
// -1 and below stay Int.
Value::Value(std::int64_t i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

// Type's enumerators must keep the order of the variant's alternatives.
Type Value::type() const { return static_cast<Type>(v_.index()); }

bool Value::as_bool() const { return std::get<bool>(v_); }
std::int64_t Value::as_int() const { return std::get<std::int64_t>(v_); }
std::uint64_t Value::as_uint() const { return std::get<std::uint64_t>(v_); }
double Value::as_double() const { return std::get<double>(v_); }
const std::string& Value::as_string() const { return std::get<std::string>(v_); }
const Array& Value::as_array() const { return std::get<Array>(v_); }
Array& Value::as_array() { return std::get<Array>(v_); }
const Object& Value::as_object() const { return std::get<Object>(v_); }
Object& Value::as_object() { return std::get<Object>(v_); }

Value& Value::add(std::string key, Value value) {
  std::get<Object>(v_).push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Value& Value::push(Value value) {
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

// Gives null for a non-object or an absent key; among repeated keys, which add() permits, the
// first wins.
const Value* Value::find(std::string_view key) const {
  const Object* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  for (const Member& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace nimbrel::protocol::json
