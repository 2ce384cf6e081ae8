/*
 * Checks the settings schema and the three ways a value is measured against it. The schema must
 * match the command-line flag table key for key, splitting it into rows that may be set and rows
 * that are denied with a reason. validate() takes a whole map and is strict, while
 * check_override() takes one key and is more lenient about types and about keys it has no rule
 * for. caution() refuses nothing and just returns a warning text for a risky value on certain
 * hardware.
 */
#include "nimbrelctl-core/settings.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "nimbrelctl-core/flags/table.h"
#include "nimbrelctl-core/settings/caution.h"

namespace nimbrel::core::settings {
namespace {

using protocol::SettingError;
using protocol::SettingsMap;
using protocol::SettingValue;

TEST(SettingsSchema, CoversTheFlagTableOnceWithAllowedRowsFirst) {
  // Sets drop duplicates, so 57 schema rows whose key set equals the 57 flag keys can hold no key
  // twice.
  std::set<std::string_view> flag_keys, schema_keys;
  for (const auto& row : flags::NIMBREL_FLAGS) flag_keys.insert(row.key);
  ASSERT_EQ(flag_keys.size(), 57u);
  auto all = rows();
  ASSERT_EQ(all.size(), 57u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    schema_keys.insert(all[i].key);
    // Position matters: rows 0 to 38 must be the settable ones and the remaining 18 must have no
    // allowed() part. A new settable row therefore belongs before the first denied one, and the
    // counts here change with it.
    EXPECT_EQ(all[i].allowed() != nullptr, i < 39) << all[i].key;
  }
  EXPECT_EQ(schema_keys, flag_keys);

  // Toggles are switches; bool_value keys carry true or false.
  for (const auto& row : flags::NIMBREL_FLAGS) {
    const Allowed* a = lookup(row.key)->allowed();
    if (!a) continue;
    // This is checked in both directions: a switch without a Toggle bound fails, and so does a
    // Toggle bound on a flag that takes a value.
    EXPECT_EQ(a->bound.kind == BoundSpec::Kind::Toggle, row.kind == flags::FlagKind::Switch) << row.key;
  }
}

TEST(SettingsSchema, ListsTheSettableKeysUnlocked) {
  // schema() has 39 entries, the same number as the allowed rows, and the first and last keys fix
  // its order.
  auto specs = schema();
  ASSERT_EQ(specs.size(), 39u);
  EXPECT_EQ(specs.front().key, "port");
  EXPECT_EQ(specs.back().key, "request_timeout");
  for (const auto& s : specs) {
    EXPECT_FALSE(s.locked) << s.key;
    EXPECT_TRUE(lookup(s.key)->allowed()) << s.key;
  }
  // The whole spec is compared, so a change to the label, help text, group or either trailing flag
  // fails here, not just a change to the range.
  EXPECT_EQ(specs.front(), (protocol::SettingSpec{"port", protocol::Bound::Int{1, 65535}, "Port",
                                                  "Port the model server listens on.", std::nullopt,
                                                  protocol::Group::Server, false, false}));
  auto kv = std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.key == "kv_cache_dtype"; });
  ASSERT_NE(kv, specs.end());
  const auto& variants = std::get<protocol::Bound::Enum>(kv->bound.kind).variants;
  ASSERT_EQ(variants.size(), 16u);
  EXPECT_EQ(variants.front(), "bf16");
  EXPECT_EQ(variants.back(), "fp8k_turbo2v");
  auto util = std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.key == "gpu_memory_utilization"; });
  EXPECT_EQ(util->bound, (protocol::Bound{protocol::Bound::Float{0.1, 0.95}}));
  auto timeout = specs.back();
  EXPECT_EQ(timeout.unit, "s");
  EXPECT_EQ(timeout.help, "How long a single request may run before it is cut. 0 disables the deadline.");
}

// Neither letter case nor hyphens are normalised: `Port` and `max-model-len` find nothing. A
// denied key differs from an unknown one, because lookup() finds it and can give the reason.
TEST(SettingsLookup, IsExactAndKnowsWhyKeysAreDenied) {
  EXPECT_FALSE(lookup("Port"));
  EXPECT_FALSE(lookup("max-model-len"));
  EXPECT_FALSE(lookup("auth_token"));
  ASSERT_TRUE(lookup("model_from_path"));
  EXPECT_EQ(lookup("model_from_path")->denied()->reason,
            "a filesystem path that changes which weights load \u2014 the exact vector this project exists to close");
}

TEST(SettingsValidate, ReportsEveryProblemInKeyOrder) {
  struct Case {
    SettingsMap in;
    // Unset means the input must be refused with exactly `errors`; when it is set, `errors` is not
    // looked at.
    std::optional<ScalarMap> accepted;
    std::vector<SettingError> errors;
  };
  // Variants are matched as strings here, so the number 16 is refused for `block_size` while "16"
  // passes. The last case lists `zzz` first, yet the errors come back as host, port, zzz; the
  // valid `max_model_len` adds no error, but its value is not returned either, since one bad key
  // refuses the whole map.
  const std::vector<Case> cases = {
      {{}, ScalarMap{}, {}},
      {{{"api_key", "secret"}},
       std::nullopt,
       {SettingError::Denied{"api_key", "a credential must not travel from a page into a command line, where "
                                        "`docker inspect` can read it"}}},
      {{{"no_such_key", 1}}, std::nullopt, {SettingError::UnknownKey{"no_such_key"}}},
      {{{"block_size", 16}}, std::nullopt, {SettingError::NotAVariant{"block_size", {"8", "16", "32", "64"}}}},
      {{{"block_size", "16"}}, ScalarMap{{"block_size", ScalarValue{"16"}}}, {}},
      {{{"gpu_memory_utilization", 0}},
       std::nullopt,
       {SettingError::OutOfRange{"gpu_memory_utilization", "0.1", "0.95"}}},
      {{{"port", 8080}, {"gpu_memory_utilization", 0.5}, {"speculative", true}, {"kv_high_precision_layers", "auto"}},
       ScalarMap{{"gpu_memory_utilization", ScalarValue{0.5}},
                 {"kv_high_precision_layers", ScalarValue{"auto"}},
                 {"port", ScalarValue{8080}},
                 {"speculative", ScalarValue{true}}},
       {}},
      {{{"zzz", 1}, {"port", 70000}, {"max_model_len", 4096}, {"host", "0.0.0.0"}},
       std::nullopt,
       {SettingError::Denied{"host", "the bind address is a network-exposure decision the agent owns, not a client"},
        SettingError::OutOfRange{"port", "1", "65535"}, SettingError::UnknownKey{"zzz"}}},
  };
  for (const auto& c : cases) {
    auto got = validate(c.in);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().front().message();
      EXPECT_EQ(*got, *c.accepted);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.errors);
    }
  }
}

// The integer 1 draws the range message and not a type error, which shows that it was converted
// and then compared with 0.95. The integer 50 is likewise accepted for `tbt_deadline_ms`.
TEST(SettingsValidate, AnIntegerForAFloatSettingBecomesAFloat) {
  auto got = validate({{"gpu_memory_utilization", SettingValue(0.5)}, {"tbt_deadline_ms", SettingValue(50)}});
  ASSERT_TRUE(got);
  auto one = validate({{"gpu_memory_utilization", SettingValue(std::int64_t{1})}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().front().message(), "`gpu_memory_utilization` must be between 0.1 and 0.95");
}

TEST(SettingsCheckOverride, ChecksOnlyKnownAllowedKeysAfterConverting) {
  struct Case {
    std::string key;
    ScalarValue value;
    std::string refusal;  // empty: accepted
  };
  // Unlike validate(), this lets denied and unknown keys through: `host` and `api_key` pass with
  // any of the values tried. Switches accept strings and numbers. An integer 16 matches the
  // variant "16", but 16.0 does not, in line with its rendering as `16.0`. Conversion has limits:
  // the string "8080" is not read as a port number.
  const std::vector<Case> cases = {
      {"host", ScalarValue{"anything at all"}, ""},
      {"api_key", ScalarValue{12}, ""},
      {"not_in_the_schema", ScalarValue{true}, ""},
      {"speculative", ScalarValue{"no"}, ""},
      {"speculative", ScalarValue{0}, ""},
      {"disable_tool_grammar", ScalarValue{2.5}, ""},
      {"block_size", ScalarValue{16}, ""},
      {"block_size", ScalarValue{"16"}, ""},
      {"block_size", ScalarValue{16.0}, "`block_size` must be one of: 8, 16, 32, 64"},
      {"scheduling_policy", ScalarValue{"Fifo"}, "`scheduling_policy` must be one of: fifo, slai"},
      {"port", ScalarValue{70000}, "`port` must be between 1 and 65535"},
      {"port", ScalarValue{"8080"}, "`port` expected a whole number"},
      {"gpu_memory_utilization", ScalarValue{1}, "`gpu_memory_utilization` must be between 0.1 and 0.95"},
      {"gpu_memory_utilization", ScalarValue{0.9}, ""},
      {"kv_high_precision_layers", ScalarValue{"Auto"}, "`kv_high_precision_layers` expected `auto` or a whole number"},
  };
  for (const auto& c : cases) {
    auto got = check_override(c.key, c.value);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.key << " " << c.value.render() << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.key << " " << c.value.render();
      EXPECT_EQ(got.error().message(), c.refusal);
    }
  }
  // The text alone does not show which kind of error was raised, so the variant is checked too.
  auto port = check_override("port", ScalarValue{70000});
  ASSERT_FALSE(port);
  EXPECT_TRUE(std::holds_alternative<SettingError::OutOfRange>(port.error().detail));
}

// The limit itself is allowed: 0.88 gives no warning and 0.9 does. NaN warns although it does not
// compare as greater than 0.88, so a plain `>` test would miss it. The hardware name is matched
// regardless of letter case, while the key must be exact, underscores included.
TEST(SettingsCaution, WarnsAboutMemoryOnGraceBlackwellOnly) {
  const std::string warning =
      "gpu_memory_utilization 0.9 is above 0.88 on NVIDIA GB10. 0.90 has frozen a machine of this kind hard enough "
      "to need a power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run at "
      "0.88; raise it only if you can reach the box to reset it.";
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 0.9), warning);
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 0.88), std::nullopt);
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 0.5), std::nullopt);
  EXPECT_NE(caution("gpu_memory_utilization", "NVIDIA GB10", std::nan("")), std::nullopt);
  auto whole = caution("gpu_memory_utilization", "an nvidia GRACE blackwell box", 1.0);
  ASSERT_TRUE(whole);
  // The value is printed as `1`, not `1.0` as ScalarValue would render it. The first 62 characters
  // are enough to show that and the device name being quoted as given.
  EXPECT_EQ(whole->substr(0, 62), "gpu_memory_utilization 1 is above 0.88 on an nvidia GRACE blac");
  EXPECT_EQ(caution("gpu-memory-utilization", "NVIDIA GB10", 0.9), std::nullopt);
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA H100", 0.9), std::nullopt);
  EXPECT_EQ(caution("max_model_len", "NVIDIA GB10", 100000), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::core::settings
