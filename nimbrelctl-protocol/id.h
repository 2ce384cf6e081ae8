#pragma once
// The bare name of a recipe, as the website and peers send it in launch and
// preview requests and as the registry loader checks a file's name before
// reading it. A RecipeId that exists has passed the rules; nothing downstream
// checks again.
#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol {

// Why a text is not a recipe id.
struct RecipeIdError {
  enum class Kind {
    Length,       // `length` holds the text's length in bytes
    Character,    // `character` holds the first character outside [a-z0-9.-]
    Punctuation,  // `punctuation` holds one of the three fixed complaints
  };
  Kind kind = Kind::Length;
  std::size_t length = 0;
  char32_t character = 0;
  std::string_view punctuation;

  static RecipeIdError bad_length(std::size_t length) { return {Kind::Length, length, 0, {}}; }
  static RecipeIdError bad_character(char32_t c) { return {Kind::Character, 0, c, {}}; }
  static RecipeIdError malformed(std::string_view complaint) { return {Kind::Punctuation, 0, 0, complaint}; }

  // "recipe id must be 1..=64 characters, got 65", ...
  std::string message() const;
  bool operator==(const RecipeIdError&) const = default;
};

class RecipeId {
 public:
  static constexpr std::size_t kMaxLength = 64;

  // 1 to 64 characters from a-z, 0-9, `.` and `-`; starts with a letter or
  // digit; does not end with `.` or `-`; holds no `..`. The first broken rule
  // in that order is the one reported.
  static std::expected<RecipeId, RecipeIdError> parse(std::string_view text);

  const std::string& str() const { return text_; }

  auto operator<=>(const RecipeId&) const = default;
  bool operator==(const RecipeId&) const = default;

 private:
  explicit RecipeId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// JSON: a plain string. Reading refuses a bad id with the id's own message
// as the whole text, and anything but a string as an invalid type.
json::Value to_json(const RecipeId& id);
void write_json(std::string& out, const RecipeId& id);
json::Read<RecipeId> read_recipe_id(const json::Value& v);

// `RecipeId("qwen3-8b")`, as error texts and frame renderings embed it.
std::string debug(const RecipeId& id);

}  // namespace nimbrel::protocol

template <>
struct fmt::formatter<nimbrel::protocol::RecipeId> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::RecipeId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
template <>
struct fmt::formatter<nimbrel::protocol::RecipeIdError> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::RecipeIdError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
