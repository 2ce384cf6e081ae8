#pragma once
// Reading a record from JSON text and writing it back, for the record tests.
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::testing {

// Parses `text` and hands the value to `reader`; the error is the reader's
// (or the parser's) display text.
template <class F>
auto read_text(std::string_view text, F reader) -> decltype(reader(std::declval<const json::Value&>())) {
  auto v = json::parse(text);
  if (!v) return json::refuse(std::move(v.error()));
  return reader(*v);
}

// The error text of a reading that must fail, or "(read)" when it did not.
template <class F>
std::string refusal(std::string_view text, F reader) {
  auto r = read_text(text, reader);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string written(const T& value) {
  return json::write(to_json(value));
}

}  // namespace nimbrel::protocol::testing
