#pragma once
// Small helpers the protocol records' JSON readers and diagnostic renderings
// share (id, fleet, settings); the engine itself is json/json.h.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::record_json {

// Keeps a successful reading in `into`, or passes the refusal on: the body
// of every field reader.
template <class T, class U>
json::ReadStatus store(json::Read<T> read, U& into) {
  if (!read) return json::refuse(std::move(read.error()));
  into = std::move(*read);
  return {};
}

// A JSON array of the items' own forms (each through its `to_json`).
template <class T>
json::Value list(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const T& item : items) {
    if constexpr (std::is_constructible_v<json::Value, const T&>) {
      out.push(json::Value(item));
    } else {
      out.push(to_json(item));
    }
  }
  return out;
}

// "[a, b]", each element through `render`.
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

inline std::string debug_bool(bool b) { return b ? "true" : "false"; }

}  // namespace nimbrel::protocol::record_json
