#include "nimbrelctl-core/nearest.h"

#include <gtest/gtest.h>

namespace nimbrel::core {
namespace {

using Names = std::vector<std::string>;

TEST(EditDistance, CountsCodePointEdits) {
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abcd", 4},
      {"same", "same", 0},
      {"kitten", "sitting", 3},
      {"sitting", "kitten", 3},
      {"ab", "ba", 2},  // no transpositions
      {"caf\xc3\xa9", "cafe", 1},   // é is one character, not two bytes
      {"\xc3\xa9\xc3\xa9", "", 2},
      {"na\xc3\xafve", "naive", 1},
      {"\xf0\x9f\x98\x80x", "x", 1},
  };
  for (const auto& [a, b, d] : cases) EXPECT_EQ(edit_distance(a, b), d) << a << " / " << b;
}

TEST(Closest, CompletionsComeFirstForFourOrMoreCharacters) {
  // "qwen" begins the long name: offered at distance 0, ahead of "owen",
  // which is one edit away.
  EXPECT_EQ(closest("qwen", Names{"owen", "qwen3-235b-a22b-instruct-2507-fp8"}),
            (Names{"qwen3-235b-a22b-instruct-2507-fp8", "owen"}));
  // Three characters get no completion: lab is too far from laboratory.
  EXPECT_EQ(closest("lab", Names{"laboratory"}), Names{});
  EXPECT_EQ(closest("labo", Names{"laboratory"}), Names{"laboratory"});
  // An exact match is kept at distance 0.
  EXPECT_EQ(closest("gemma", Names{"gemma"}), Names{"gemma"});
}

TEST(Closest, LimitGrowsWithTheLongerName) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      // Up to 11 characters: 2 edits.
      {"abcdefgh", "abcdefxx", true},
      {"abcdefgh", "abcdexxx", false},
      // 12 to 15: 3 edits.
      {"abcdefghijkl", "abcdefghixxx", true},
      {"abcdefghijkl", "abcdefghxxxx", false},
      // 16 to 19: 4; from 20 on: 5, and never more.
      {std::string(16, 'a'), std::string(12, 'a') + "xxxx", true},
      {std::string(16, 'a'), std::string(11, 'a') + "xxxxx", false},
      {std::string(20, 'a'), std::string(15, 'a') + "xxxxx", true},
      {std::string(40, 'a'), std::string(34, 'a') + "xxxxxx", false},
      // The longer of the two decides: nine characters alone would allow
      // 2 edits, against a 12-character name 3.
      {"abcdefghi", "XabcdefghiYZ", true},
      {"abcdefghi", "XYabcdefghiZW", false},
      // Characters, not bytes, set the limit: four two-byte letters are a
      // name of four.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9xx", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9xxx", false},
  };
  for (const auto& [wanted, candidate, offered] : cases) {
    EXPECT_EQ(closest(wanted, Names{candidate}).size(), offered ? 1u : 0u) << wanted << " / " << candidate;
  }
}

TEST(Closest, NearestThreeByDistanceThenBytes) {
  EXPECT_EQ(closest("qwen", Names{"qwex", "awen", "Qwen", "qwxn", "qqqq"}), (Names{"Qwen", "awen", "qwex"}));
  EXPECT_EQ(closest("abcd", Names{"abxx", "abcx", "abzd"}), (Names{"abcx", "abzd", "abxx"}));
  // Repeats are not folded.
  EXPECT_EQ(closest("llama", Names{"llamb", "llamb"}), (Names{"llamb", "llamb"}));
  EXPECT_EQ(closest("llama", std::vector<std::string_view>{}), Names{});
}

TEST(DidYouMean, LeadInThenNamesUnquoted) {
  EXPECT_EQ(did_you_mean({}), "");
  EXPECT_EQ(did_you_mean({"a"}), ". Did you mean a?");
  EXPECT_EQ(did_you_mean({"qwen3", "gemma"}), ". Did you mean qwen3, gemma?");
}

}  // namespace
}  // namespace nimbrel::core
