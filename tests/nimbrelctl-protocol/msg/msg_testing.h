#pragma once
// Helpers the message tests share: ids from text, and nested readings and
// writings of a JSON text.
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::msg::fixtures {

inline NodeId node(const std::string& hex) { return NodeId::parse(hex).value(); }

// Three node ids in hex, told apart by their digit.
inline const std::string kA(64, 'a');
inline const std::string kB(64, 'b');
inline const std::string kC(64, 'c');
inline RecipeId recipe(std::string_view text) { return RecipeId::parse(text).value(); }

// A nested reading, as a peer frame's reader would do it: parse, then read.
template <class F>
auto read_text(F reader, const std::string& text) -> decltype(reader(json::Value{})) {
  auto v = json::parse(text);
  if (!v) return json::refuse(v.error());
  return reader(*v);
}

template <class T, class W>
std::string written(W writer, const T& x) {
  std::string out;
  writer(out, x);
  return out;
}

}  // namespace nimbrel::protocol::msg::fixtures
