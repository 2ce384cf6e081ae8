/*
 * Checks that loading YAML keeps how and where each scalar was written, which later type
 * resolution depends on, and that hostile or broken input is refused with a usable message.
 * load_one() insists on exactly one document, while load_all() accepts several.
 */
#include "nimbrelctl-core/yaml.h"

#include <gtest/gtest.h>

namespace nimbrel::core::yaml {
namespace {

TEST(YamlLoad, KeepsHowScalarsWereWrittenAndWhere) {
  // The four values look alike but must stay distinct: `~` is null, a quoted '~' is a string,
  // nothing at all is an empty plain scalar, and the block text keeps its final newline.
  auto doc = load_one("a: ~\nb: '~'\nc:\nd: |\n  x\n");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->entries.size(), 4u);
  EXPECT_TRUE(doc->entries[0].value.is_null());
  EXPECT_FALSE(doc->entries[1].value.is_null());
  EXPECT_EQ(doc->entries[1].value.resolve().type, ScalarType::String);
  EXPECT_TRUE(doc->entries[2].value.is_empty_plain());
  EXPECT_EQ(doc->entries[3].value.text, "x\n");
  EXPECT_EQ(doc->entries[3].value.resolve().type, ScalarType::String);
  EXPECT_EQ(doc->entries[1].key.mark, (Mark{2, 1}));
  // Lines and columns count from 1: in `b: '~'` the opening quote is the fourth character.
  EXPECT_EQ(doc->entries[1].value.mark, (Mark{2, 4}));
}

TEST(YamlLoad, FollowsAliasesAsCopies) {
  auto doc = load_one("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->entries[0].value, doc->entries[1].value);
}

TEST(YamlLoad, RefusesRunawayInput) {
  // Each level doubles the one before: a billion nodes from a dozen lines.
  std::string laughs = "a0: &a0 [x, x]\n";
  // a0 holds 2 leaves and each level doubles that, so a29 would hold 2^30, about 1.07 billion. The
  // limit has to act during expansion, because the finished tree would exhaust memory.
  for (int i = 1; i < 30; ++i)
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  auto doc = load_one(laughs);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().text().find("repetition limit exceeded"), std::string::npos) << doc.error().text();

  // The brackets balance, so depth is the sole reason for refusal.
  auto deep = load_one(std::string(1000, '[') + std::string(1000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos) << deep.error().text();

  // An alias inside its own anchored node counts as undefined, which rules out a node that
  // contains itself.
  auto self = load_one("a: &a [*a]\n");
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().text().find("unknown anchor"), std::string::npos) << self.error().text();
}

TEST(YamlLoad, SyntaxErrorsCarryLineAndColumn) {
  auto doc = load_one("model: x\ncontainer: [unclosed\nmore: 1\n");
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().text().find("line "), std::string::npos) << doc.error().text();
  EXPECT_NE(doc.error().text().find(" column "), std::string::npos) << doc.error().text();

  auto tab = load_one("a:\n\tb: 1\n");
  ASSERT_FALSE(tab);
  EXPECT_NE(tab.error().text().find("at line 2 column"), std::string::npos) << tab.error().text();
}

TEST(YamlLoad, CountsDocuments) {
  EXPECT_FALSE(load_one(""));
  EXPECT_FALSE(load_one("a: 1\n---\nb: 2\n"));
  auto all = load_all("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // A bare `---` opens a document with nothing in it, so it counts as one, whereas an empty text
  // holds none and is refused.
  auto bare = load_one("---\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_empty_plain());
}

}  // namespace
}  // namespace nimbrel::core::yaml
