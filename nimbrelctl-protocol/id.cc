/*
 * Checks recipe ids and carries them to and from JSON. Text becomes a RecipeId through parse, as
 * the constructor is private, and the JSON reader takes the same path. The first broken rule comes
 * back as a RecipeIdError, whose message becomes the reader's error text.
 */
#include "nimbrelctl-protocol/id.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace nimbrel::protocol {
namespace {

// RecipeIdError keeps a view of these complaints and owns no copy, so they must have static
// storage.
constexpr std::string_view kMustStart = "must start with a letter or digit";
constexpr std::string_view kMustNotEnd = "must not end with `.` or `-`";
constexpr std::string_view kNoDoubleDot = "must not contain `..`";

bool allowed(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// A character as a character literal in an error text: 'A', '\'', '\n',
// '\u{301}' for a combining mark or anything that does not print.
std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\\': out += "\\\\"; break;
    case U'\'': out += "\\'"; break;
    default: {
      const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
      // The plain space is exempt: it belongs to the space separators but is shown as itself.
      const bool unprintable = c != U' ' && (category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
                                              category == U_PARAGRAPH_SEPARATOR || category == U_CONTROL_CHAR ||
                                              category == U_FORMAT_CHAR || category == U_SURROGATE ||
                                              category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED);
      // A combining mark would otherwise attach to the opening quote.
      if (unprintable || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        char buf[U8_MAX_LENGTH];
        std::int32_t n = 0;
        // Checks neither room nor validity: the buffer fits the longest UTF-8 sequence, and
        // surrogates took the escape branch.
        U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string RecipeIdError::message() const {
  switch (kind) {
    case Kind::Length:
      return fmt::format("recipe id must be 1..={} characters, got {}", RecipeId::kMaxLength, length);
    case Kind::Character:
      return "recipe id contains a character that is not [a-z0-9.-]: " + char_literal(character);
    case Kind::Punctuation:
      return fmt::format("recipe id has malformed punctuation: {}", punctuation);
  }
  return {};
}

std::expected<RecipeId, RecipeIdError> RecipeId::parse(std::string_view text) {
  // Counts bytes, so 33 two-byte characters are refused as length 66 before their characters are
  // looked at. The bound also keeps the narrowing to int32 below exact.
  if (text.empty() || text.size() > kMaxLength) {
    return std::unexpected(RecipeIdError::bad_length(text.size()));
  }
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
    UChar32 c = 0;
    // Advances `i` past the sequence and sets `c` negative when it is ill-formed.
    U8_NEXT(text.data(), i, n, c);
    // A byte that starts no character stands for itself as U+FFFD.
    const char32_t ch = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    if (!allowed(ch)) return std::unexpected(RecipeIdError::bad_character(ch));
  }
  // Every character is ASCII from here on.
  if (text.front() == '.' || text.front() == '-') return std::unexpected(RecipeIdError::malformed(kMustStart));
  // Runs before the `..` rule, so "a.." is reported for its ending and "a..b" for the double dot.
  if (text.back() == '.' || text.back() == '-') return std::unexpected(RecipeIdError::malformed(kMustNotEnd));
  // Other runs pass: "a--b" and "a.-b" are valid ids.
  if (text.find("..") != std::string_view::npos) return std::unexpected(RecipeIdError::malformed(kNoDoubleDot));
  return RecipeId(std::string(text));
}

json::Value to_json(const RecipeId& id) { return json::Value(id.str()); }
void write_json(std::string& out, const RecipeId& id) { json::write_string(out, id.str()); }

json::Read<RecipeId> read_recipe_id(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return json::refuse(std::move(text.error()));
  auto id = RecipeId::parse(*text);
  // A string that breaks a rule is refused with the id's own message; a non-string was already
  // refused above.
  if (!id) return json::refuse(id.error().message());
  return std::move(*id);
}

std::string debug(const RecipeId& id) { return "RecipeId(" + json::debug_string(id.str()) + ")"; }

}  // namespace nimbrel::protocol
