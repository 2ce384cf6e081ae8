#include "nimbrelctl-core/recipe/raw.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace nimbrel::core::recipe {
namespace {

using yaml::Node;
using yaml::Read;

// Map keys are text: any scalar, as written.
Read<std::string> read_key(const Node& key) {
  if (!key.is_scalar()) return yaml::refuse(yaml::invalid_type(key, "a string"));
  return key.text;
}

// A text field takes any scalar as the text it is written with; a plain null
// leaves the field absent.
Read<std::optional<std::string>> read_text(const Node& n) {
  if (n.is_null()) return std::optional<std::string>{};
  if (!n.is_scalar()) return yaml::refuse(yaml::invalid_type(n, "a string"));
  return std::optional<std::string>(n.text);
}

Read<std::optional<std::uint32_t>> read_u32(const Node& n) {
  if (n.is_null()) return std::optional<std::uint32_t>{};
  if (n.is_scalar()) {
    yaml::Resolved r = n.resolve();
    if (r.type == yaml::ScalarType::Int) {
      if (!r.negative && r.uint_value <= std::numeric_limits<std::uint32_t>::max())
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(r.uint_value));
      return yaml::refuse(yaml::invalid_value(n, "u32"));
    }
  }
  return yaml::refuse(yaml::invalid_type(n, "u32"));
}

Read<std::optional<bool>> read_bool(const Node& n) {
  if (n.is_null()) return std::optional<bool>{};
  if (n.is_scalar()) {
    yaml::Resolved r = n.resolve();
    if (r.type == yaml::ScalarType::Bool) return std::optional<bool>(r.boolean);
  }
  return yaml::refuse(yaml::invalid_type(n, "a boolean"));
}

// Walks a mapping-valued field (null reads as empty); a repeated key keeps
// the value given last.
template <class T, class F>
yaml::Read<std::map<std::string, T>> read_map(const Node& n, F read_value) {
  std::map<std::string, T> out;
  if (n.is_null()) return out;
  if (n.kind != yaml::NodeKind::Mapping) return yaml::refuse(yaml::invalid_type(n, "a map"));
  for (const auto& [k, v] : n.entries) {
    auto key = read_key(k);
    if (!key) return yaml::refuse(std::move(key.error()));
    auto value = read_value(v);
    if (!value) return yaml::refuse(std::move(value.error()));
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

Read<Node> keep(const Node& n) { return n; }

Read<std::string> read_env_value(const Node& n) {
  if (!n.is_scalar()) return yaml::refuse(yaml::invalid_type(n, "a string"));
  return n.text;
}

template <class T>
yaml::Read<bool> assign(Read<T> r, T& into) {
  if (!r) return yaml::refuse(std::move(r.error()));
  into = std::move(*r);
  return true;
}

// The known keys, in the order of the file format.
constexpr std::array<std::string_view, 16> kKnownKeys = {
    "recipe_version", "model",       "model_revision", "runtime",     "runtime_version", "container",
    "mode",           "min_nodes",   "max_nodes",      "solo_only",   "cluster_only",    "description",
    "defaults",       "env",         "command",        "metadata"};

Read<bool> read_known(std::size_t index, const Node& v, RawRecipe& r) {
  switch (index) {
    case 0: return assign(read_text(v), r.recipe_version);
    case 1: return assign(read_text(v), r.model);
    case 2: return assign(read_text(v), r.model_revision);
    case 3: return assign(read_text(v), r.runtime);
    case 4: return assign(read_text(v), r.runtime_version);
    case 5: return assign(read_text(v), r.container);
    case 6: return assign(read_text(v), r.mode);
    case 7: return assign(read_u32(v), r.min_nodes);
    case 8: return assign(read_u32(v), r.max_nodes);
    case 9: return assign(read_bool(v), r.solo_only);
    case 10: return assign(read_bool(v), r.cluster_only);
    case 11: return assign(read_text(v), r.description);
    case 12: return assign(read_map<ScalarValue>(v, scalar_from_node), r.defaults);
    case 13: return assign(read_map<std::string>(v, read_env_value), r.env);
    case 14: return assign(read_text(v), r.command);
    default: return assign(read_map<Node>(v, keep), r.metadata);
  }
}

}  // namespace

std::vector<std::string> RawRecipe::unknown_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : other) {
    if (std::find(EXECUTABLE_CONTENT_KEYS.begin(), EXECUTABLE_CONTENT_KEYS.end(), key) ==
        EXECUTABLE_CONTENT_KEYS.end())
      keys.push_back(key);
  }
  return keys;
}

yaml::Read<RawRecipe> read_raw(std::string_view text) {
  auto doc = yaml::load_one(text);
  if (!doc) return yaml::refuse(std::move(doc.error()));
  RawRecipe raw;
  // A document with no content at all reads as a mapping without keys.
  if (doc->is_empty_plain()) return raw;
  if (doc->kind != yaml::NodeKind::Mapping) return yaml::refuse(yaml::invalid_type(*doc, "struct RawRecipe"));
  std::array<bool, kKnownKeys.size()> seen{};
  for (auto& [k, v] : doc->entries) {
    auto key = read_key(k);
    if (!key) return yaml::refuse(std::move(key.error()));
    auto known = std::find(kKnownKeys.begin(), kKnownKeys.end(), *key);
    if (known == kKnownKeys.end()) {
      raw.other.insert_or_assign(std::move(*key), std::move(v));
      continue;
    }
    auto index = static_cast<std::size_t>(known - kKnownKeys.begin());
    if (seen[index]) return yaml::refuse(fmt::format("duplicate field `{}`", *key), k.mark);
    seen[index] = true;
    auto st = read_known(index, v, raw);
    if (!st) return yaml::refuse(std::move(st.error()));
  }
  return raw;
}

}  // namespace nimbrel::core::recipe
