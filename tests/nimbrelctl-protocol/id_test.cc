/*
 * Tests the rules for recipe ids and the errors that explain a refusal. Parsing checks the length,
 * then the characters, then the punctuation, and reports the first rule broken. The error keeps
 * its details as fields as well as in its message. The JSON reader accepts a string under the same
 * rules, so its refusals carry the same wording.
 */
#include "nimbrelctl-protocol/id.h"

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/record_json_support.h"

namespace nimbrel::protocol {
namespace {

// One input and the message it should give; the table below uses it for accepted and refused ids
// alike.
struct RecipeIdCase {
  std::string text;
  std::string error;  // empty: the text is a recipe id
};

TEST(RecipeId, ParseChecksLengthThenCharactersThenPunctuation) {
  const std::string long65(65, 'a');
  // Where several rules are broken, the table pins which one is named. For punctuation the start
  // is checked first, then the end, then the inside: ".." is refused for its start, "a.." for its
  // end, and only "a..b" for the double dot. Repeated dashes and mixed pairs such as ".-" are
  // allowed. The NUL case passes its length of 3 explicitly, since the string would otherwise end
  // at the NUL.
  const std::vector<RecipeIdCase> cases = {
      {"", "recipe id must be 1..=64 characters, got 0"},
      {long65, "recipe id must be 1..=64 characters, got 65"},
      // Length counts bytes and comes before the characters are looked at.
      {std::string(63, 'a') + "\xc3\xa9", "recipe id must be 1..=64 characters, got 65"},
      {std::string(65, 'Q'), "recipe id must be 1..=64 characters, got 65"},
      {"Qwen3", "recipe id contains a character that is not [a-z0-9.-]: 'Q'"},
      {"qwen_3", "recipe id contains a character that is not [a-z0-9.-]: '_'"},
      {"org/model", "recipe id contains a character that is not [a-z0-9.-]: '/'"},
      {"a b", "recipe id contains a character that is not [a-z0-9.-]: ' '"},
      {"caf\xc3\xa9", "recipe id contains a character that is not [a-z0-9.-]: '\xc3\xa9'"},
      {"it's", "recipe id contains a character that is not [a-z0-9.-]: '\\''"},
      {"a\\b", "recipe id contains a character that is not [a-z0-9.-]: '\\\\'"},
      {"a\"b", "recipe id contains a character that is not [a-z0-9.-]: '\"'"},
      {"a\tb", "recipe id contains a character that is not [a-z0-9.-]: '\\t'"},
      {"a\nb", "recipe id contains a character that is not [a-z0-9.-]: '\\n'"},
      {"a\rb", "recipe id contains a character that is not [a-z0-9.-]: '\\r'"},
      {std::string("a\0b", 3), "recipe id contains a character that is not [a-z0-9.-]: '\\0'"},
      {"a\x7f", "recipe id contains a character that is not [a-z0-9.-]: '\\u{7f}'"},
      // A combining mark, a no-break space and a zero-width joiner would be
      // invisible or fuse with the quote: they are shown by code point.
      {"a\xcc\x81", "recipe id contains a character that is not [a-z0-9.-]: '\\u{301}'"},
      {"a\xc2\xa0", "recipe id contains a character that is not [a-z0-9.-]: '\\u{a0}'"},
      {"a\xe2\x80\x8d", "recipe id contains a character that is not [a-z0-9.-]: '\\u{200d}'"},
      {"a\xf0\x9f\x98\x80", "recipe id contains a character that is not [a-z0-9.-]: '\xf0\x9f\x98\x80'"},
      {"-a", "recipe id has malformed punctuation: must start with a letter or digit"},
      {".a", "recipe id has malformed punctuation: must start with a letter or digit"},
      {"a-", "recipe id has malformed punctuation: must not end with `.` or `-`"},
      {"a.", "recipe id has malformed punctuation: must not end with `.` or `-`"},
      {"a..", "recipe id has malformed punctuation: must not end with `.` or `-`"},
      {"a..b", "recipe id has malformed punctuation: must not contain `..`"},
      {"..", "recipe id has malformed punctuation: must start with a letter or digit"},
      {"a--b", ""},
      {"a.-b", ""},
      {"a-.b", ""},
      {"7b", ""},
      {"a", ""},
      {"qwen3-8b.v2", ""},
      {std::string(64, 'z'), ""},
  };
  for (const auto& c : cases) {
    auto r = RecipeId::parse(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only if the assertion fails, so error() is not called on
      // a result that holds an id.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->str(), c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      // Formatting the error directly must give the same text as message().
      EXPECT_EQ(fmt::format("{}", r.error()), c.error);
    }
  }
}

// The kind tells which detail applies: character for a bad character, length for a bad length. The
// length is the real one, 70, not capped at the limit.
TEST(RecipeId, CarriesWhatWasWrong) {
  auto bad_char = RecipeId::parse("Qwen3");
  ASSERT_FALSE(bad_char);
  EXPECT_EQ(bad_char.error().kind, RecipeIdError::Kind::Character);
  EXPECT_EQ(bad_char.error().character, U'Q');
  auto too_long = RecipeId::parse(std::string(70, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, RecipeIdError::Kind::Length);
  EXPECT_EQ(too_long.error().length, 70u);
}

// The byte 0xff cannot occur in UTF-8. It is decoded as U+FFFD, which is not an allowed character,
// so the text fails the character check instead of needing an error kind of its own.
TEST(RecipeId, InvalidUtf8IsRefusedAsACharacter) {
  auto r = RecipeId::parse("ab\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecipeIdError::Kind::Character);
  EXPECT_EQ(r.error().character, U'\uFFFD');
}

TEST(RecipeId, DisplaysAsItsText) {
  auto id = RecipeId::parse("qwen3-8b");
  ASSERT_TRUE(id);
  EXPECT_EQ(fmt::format("{}", *id), "qwen3-8b");
  EXPECT_LT(*RecipeId::parse("a"), *RecipeId::parse("b"));
}

TEST(RecipeIdJson, AStringCheckedByTheRecipeIdRules) {
  using testing::read_text;
  using testing::refusal;
  auto id = read_text("\"qwen3-8b\"", read_recipe_id);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->str(), "qwen3-8b");
  EXPECT_EQ(testing::written(*id), "\"qwen3-8b\"");
  // Rule violations come through the JSON reader with the wording of RecipeId::parse. The number
  // in the last case is refused for its type before those rules apply.
  EXPECT_EQ(refusal("\"Qwen3\"", read_recipe_id), "recipe id contains a character that is not [a-z0-9.-]: 'Q'");
  EXPECT_EQ(refusal("\"a..b\"", read_recipe_id), "recipe id has malformed punctuation: must not contain `..`");
  EXPECT_EQ(refusal("\"\"", read_recipe_id), "recipe id must be 1..=64 characters, got 0");
  EXPECT_EQ(refusal("5", read_recipe_id), "invalid type: integer `5`, expected a string");
}

// Debug output adds the type name and quotes, whereas formatting with fmt gives the bare text.
TEST(RecipeIdJson, DebugQuotesTheText) { EXPECT_EQ(debug(*RecipeId::parse("qwen3-8b")), "RecipeId(\"qwen3-8b\")"); }

}  // namespace
}  // namespace nimbrel::protocol
