/*
 * Checks how `AgentError` is written as JSON, read back from it and rendered for debugging. Three
 * tables drive the JSON side: one demands a round trip on a single exact spelling, one lists other
 * texts that must read as a given value, and one lists input that must fail with a given message.
 * Each row becomes its own test. Messages are compared in full, so rewording an error, adding a
 * code or reordering the codes means changing rows here.
 */
#include "nimbrelctl-protocol/msg/error.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/nimbrelctl-protocol/msg/msg_testing.h"
#include "tests/support/case_names.h"

namespace nimbrel::protocol::msg {
namespace {

using namespace fixtures;

using E = AgentError;


// GoogleTest finds `PrintTo` through the argument's type and calls it to print a parameter;
// without it the struct would be shown as raw bytes.
struct Golden {
  AgentError value;
  std::string json;
  friend void PrintTo(const Golden& c, std::ostream* os) { *os << c.json; }
};

class AgentErrorGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(AgentErrorGolden, WritesExactlyAndReadsBack) {
  // Writing is compared as text, so member order counts, and so does an explicit `null`: a `via`
  // without a value is written as `"via":null`, not left out.
  EXPECT_EQ(written(write_agent_error, GetParam().value), GetParam().json);
  auto back = read_text(read_agent_error, GetParam().json);
  // A failed ASSERT leaves the test body, so `*back` below is reached only when there is a value.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, GetParam().value);
}

// Holds at least one row for each of the 13 codes. `bad_settings` appears with an empty and a
// filled list, and `relay_refused` with and without `via`, because each pair gives a different
// shape of output.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, AgentErrorGolden,
    ::testing::Values(
        Golden{{E::UnsupportedProtocol{4, 4, 3}}, R"({"code":"unsupported_protocol","min":4,"max":4,"requested":3})"},
        Golden{{E::NotPaired{}}, R"({"code":"not_paired"})"},
        Golden{{E::NotReady{}}, R"({"code":"not_ready"})"},
        Golden{{E::InvalidMessage{"binary frames are not accepted"}},
               R"({"code":"invalid_message","detail":"binary frames are not accepted"})"},
        Golden{{E::UnknownRecipe{"No Such"}}, R"({"code":"unknown_recipe","recipe":"No Such"})"},
        Golden{{E::NotLaunchable{recipe("r1"), "needs 2 nodes"}},
               R"({"code":"not_launchable","recipe":"r1","reason":"needs 2 nodes"})"},
        Golden{{E::BadSettings{{}}}, R"({"code":"bad_settings","errors":[]})"},
        Golden{{E::BadSettings{{SettingError(SettingError::UnknownKey{"k"}),
                                SettingError(SettingError::NotAVariant{"q", {"a", "b"}})}}},
               R"({"code":"bad_settings","errors":[{"code":"unknown_key","key":"k"},)"
               R"({"code":"not_a_variant","key":"q","allowed":["a","b"]}]})"},
        Golden{{E::AlreadyRunning{recipe("r1")}}, R"({"code":"already_running","recipe":"r1"})"},
        Golden{{E::DockerUnavailable{"Cannot connect"}}, R"({"code":"docker_unavailable","detail":"Cannot connect"})"},
        Golden{{E::LaunchFailed{"tab\there \x01"}}, R"({"code":"launch_failed","detail":"tab\there \u0001"})"},
        Golden{{E::NotRoutable{node(kA), "no route"}},
               R"({"code":"not_routable","node":")" + kA + R"(","reason":"no route"})"},
        Golden{{E::RelayRefused{node(kA), node(kB), "refused"}},
               R"({"code":"relay_refused","node":")" + kA + R"(","via":")" + kB + R"(","detail":"refused"})"},
        Golden{{E::RelayRefused{node(kA), std::nullopt, "d"}},
               R"({"code":"relay_refused","node":")" + kA + R"(","via":null,"detail":"d"})"},
        Golden{{E::ControlRefused{node(kB), "not granted"}},
               R"({"code":"control_refused","node":")" + kB + R"(","reason":"not granted"})"}),
    nimbrel::testing::NameBy<&Golden::json>{});

// These rows are only read, never written, because one value can have several accepted spellings:
// `[1]` and `["not_paired"]` both give `NotPaired`.
struct Other {
  std::string json;
  AgentError want;
  friend void PrintTo(const Other& c, std::ostream* os) { *os << c.json; }
};

class AgentErrorReads : public ::testing::TestWithParam<Other> {};

TEST_P(AgentErrorReads, OtherForms) {
  auto got = read_text(read_agent_error, GetParam().json);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, GetParam().want);
}

// The tag may be a number counting the codes from zero, so `10` is `not_routable` and `[1]` is
// `not_paired`. In object form the tag may come last, and unknown members are skipped even on a
// code without fields. In array form the fields follow the tag in a fixed order, so `null` holds
// the place of `via`. The row with 64 upper-case `B`s must read as the same id as `kB`.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentErrorReads,
    ::testing::Values(
        Other{R"({"code":"not_ready","detail":"x","min":1})", {E::NotReady{}}},
        Other{R"({"min":4,"max":4,"requested":3,"code":"unsupported_protocol"})", {E::UnsupportedProtocol{4, 4, 3}}},
        Other{R"({"code":10,"node":")" + kA + R"(","reason":"r"})", {E::NotRoutable{node(kA), "r"}}},
        Other{R"({"code":"relay_refused","node":")" + kA + R"(","detail":"d"})", {E::RelayRefused{node(kA), {}, "d"}}},
        Other{R"({"code":"relay_refused","node":")" + kA + R"(","via":")" + std::string(64, 'B') +
                  R"(","detail":"d"})",
              {E::RelayRefused{node(kA), node(kB), "d"}}},
        Other{R"(["relay_refused",")" + kA + R"(",null,"d"])", {E::RelayRefused{node(kA), {}, "d"}}},
        Other{R"(["unsupported_protocol",1,2,3])", {E::UnsupportedProtocol{1, 2, 3}}},
        Other{R"(["not_paired"])", {E::NotPaired{}}},
        Other{R"([1])", {E::NotPaired{}}},
        // unknown_recipe carries the id as the request named it, unchecked.
        Other{R"({"code":"unknown_recipe","recipe":"Has Blank"})", {E::UnknownRecipe{"Has Blank"}}}),
    nimbrel::testing::NameBy<&Other::json>{});

struct Bad {
  std::string json;
  std::string error;
  friend void PrintTo(const Bad& c, std::ostream* os) { *os << c.json; }
};

class AgentErrorRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(AgentErrorRefuses, WithTheExactText) {
  auto got = read_text(read_agent_error, GetParam().json);
  // Prints the input, because a result that was accepted by mistake has no error to show.
  ASSERT_FALSE(got) << GetParam().json;
  EXPECT_EQ(got.error().text(), GetParam().error);
}

// For an array that is too short, the length reported is the position after the tag of the first
// required field that is absent. With `relay_refused` and only a node, the node is 0, `via` is 1
// and may be missing, so `detail` gives 2. A code without fields takes no array elements, though
// its object form ignores extra members. With 13 codes, 13 is the first index out of range, and
// 4294967296 is the first value past u32. When `min` and `max` are both missing, `min` is named.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentErrorRefuses,
    ::testing::Values(
        Bad{"13", "invalid type: integer `13`, expected internally tagged enum AgentError"},
        Bad{R"({"code":13})", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        Bad{R"({"code":"NOT_READY"})",
            "unknown variant `NOT_READY`, expected one of `unsupported_protocol`, `not_paired`, `not_ready`, "
            "`invalid_message`, `unknown_recipe`, `not_launchable`, `bad_settings`, `already_running`, "
            "`docker_unavailable`, `launch_failed`, `not_routable`, `relay_refused`, `control_refused`"},
        Bad{R"({"code":true})", "invalid type: boolean `true`, expected variant identifier"},
        Bad{R"({"detail":"x"})", "missing field `code`"},
        Bad{R"({"code":"not_ready","code":"not_ready"})", "duplicate field `code`"},
        Bad{"[]", "missing field `code`"},
        Bad{R"({"code":"unsupported_protocol","requested":1})", "missing field `min`"},
        Bad{R"({"code":"unsupported_protocol","min":4,"max":4,"requested":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        Bad{R"({"code":"unsupported_protocol","min":4,"max":4,"requested":-3})",
            "invalid value: integer `-3`, expected u32"},
        Bad{R"({"code":"launch_failed","detail":5})", "invalid type: integer `5`, expected a string"},
        Bad{R"({"code":"launch_failed","detail":"a","detail":"b"})", "duplicate field `detail`"},
        Bad{R"({"code":"not_launchable","recipe":"Has Blank","reason":"r"})",
            "recipe id contains a character that is not [a-z0-9.-]: 'H'"},
        Bad{R"({"code":"already_running","recipe":""})", "recipe id must be 1..=64 characters, got 0"},
        Bad{R"({"code":"not_routable","node":"abc","reason":"r"})", "a node id is 64 hex characters, got 3"},
        Bad{R"({"code":"relay_refused","node":")" + kA + R"(","via":"x","detail":"d"})",
            "a node id is 64 hex characters, got 1"},
        Bad{R"({"code":"bad_settings","errors":[{"code":"unknown_key"}]})", "missing field `key`"},
        // `via` may be left off the array form; `detail` after it may not.
        Bad{R"(["relay_refused",")" + kA + R"("])",
            "invalid length 2, expected struct variant AgentError::RelayRefused with 3 elements"},
        Bad{R"(["unsupported_protocol",4,4])",
            "invalid length 2, expected struct variant AgentError::UnsupportedProtocol with 3 elements"},
        Bad{R"(["invalid_message"])",
            "invalid length 0, expected struct variant AgentError::InvalidMessage with 1 element"},
        Bad{R"(["not_paired",1])", "invalid length 1, expected 0 elements in sequence"},
        Bad{R"(["not_ready",null,null])", "invalid length 2, expected 0 elements in sequence"}),
    nimbrel::testing::NameBy<&Bad::json>{});

TEST(AgentErrorDebug, RendersCodesAndMembers) {
  EXPECT_EQ(debug(AgentError{E::UnsupportedProtocol{4, 4, 3}}), "UnsupportedProtocol { min: 4, max: 4, requested: 3 }");
  EXPECT_EQ(debug(AgentError{E::NotPaired{}}), "NotPaired");
  // Ids appear with their type name, and quotes inside a string are escaped, so the end of the
  // string stays clear.
  EXPECT_EQ(debug(AgentError{E::NotLaunchable{recipe("r"), "say \"no\""}}),
            R"(NotLaunchable { recipe: RecipeId("r"), reason: "say \"no\"" })");
  // Distinct first and last bytes show that the id is printed in order, in decimal and not in hex.
  NodeId::Bytes bytes{};
  bytes[0] = 1;
  bytes[31] = 255;
  // The lambda builds the 30 zeros between the two set bytes, which makes 1 + 30 + 1 = 32. An
  // absent `via` is `None` here, where JSON has `null`.
  EXPECT_EQ(debug(AgentError{E::RelayRefused{NodeId(bytes), std::nullopt, "d"}}),
            "RelayRefused { node: NodeId([1, " + [] {
              std::string zeros;
              for (int i = 0; i < 30; ++i) zeros += "0, ";
              return zeros;
            }() + "255]), via: None, detail: \"d\" }");
}

}  // namespace
}  // namespace nimbrel::protocol::msg
