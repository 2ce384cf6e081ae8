#pragma once
// The YAML reader that recipe files, `-o` values and registries.yaml are read
// with. Documents are composed from libyaml's events into a plain tree of
// nodes that remembers how each scalar was written (plain or quoted) and
// where every node started, so that the readers built on it can resolve
// scalars by the YAML 1.2 core schema themselves, tell a quoted "null" from a
// plain one, refuse a known key given twice, and report every error with its
// line and column.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core::yaml {

// Where a node or an error starts; both counted from 1.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Mark&) const = default;
};

struct Error {
  std::string message;
  std::optional<Mark> mark;
  // "{message}" or "{message} at line {line} column {column}".
  std::string text() const;
};

template <class T>
using Read = std::expected<T, Error>;

inline std::unexpected<Error> refuse(std::string message, std::optional<Mark> mark = std::nullopt) {
  return std::unexpected<Error>(Error{std::move(message), mark});
}
inline std::unexpected<Error> refuse(Error error) { return std::unexpected<Error>(std::move(error)); }

enum class NodeKind { Scalar, Sequence, Mapping };

// What a scalar resolves to under the core schema.
enum class ScalarType { Null, Bool, Int, Float, String };

struct Resolved {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  // Int: `negative` tells which of the two holds the value; an integer
  // beyond both 64-bit ranges resolves as Float instead.
  bool negative = false;
  std::int64_t int_value = 0;    // when negative
  std::uint64_t uint_value = 0;  // when not negative
  double float_value = 0;        // Float; for an Int, the nearest double
};

struct Entry;

// One node of a composed document. Aliases are replaced by copies of the
// node they name, so a tree never shares or cycles.
struct Node {
  NodeKind kind = NodeKind::Scalar;
  Mark mark;
  // Scalars: the text after quoting and escapes are undone, and whether it
  // resolves by its text (a plain scalar with no tag that forces a string).
  std::string text;
  bool plain = true;
  std::vector<Node> items;                     // Sequence
  std::vector<Entry> entries;  // Mapping, in text order, repeats kept

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  // Core-schema resolution of a scalar (a quoted one is always a String).
  Resolved resolve() const;
  // A plain empty scalar: what `key:` with nothing after it holds.
  bool is_empty_plain() const { return is_scalar() && plain && text.empty(); }
  bool is_null() const;

  bool operator==(const Node& other) const;
};

// One key and its value in a mapping.
struct Entry {
  Node key;
  Node value;
  bool operator==(const Entry& other) const;
};

// Reads exactly one document; no document and more than one are errors.
Read<Node> load_one(std::string_view text);
// Reads every document of a stream.
Read<std::vector<Node>> load_all(std::string_view text);

// Core-schema resolution of a plain scalar's text.
Resolved resolve_plain(std::string_view text);

// How reading errors name what they found: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
// "invalid type: {found}, expected {expected}" at the node.
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: {found}, expected {expected}" at the node.
Error invalid_value(const Node& node, std::string_view expected);

}  // namespace nimbrel::core::yaml
