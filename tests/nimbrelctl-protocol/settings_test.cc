#include "nimbrelctl-protocol/settings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nimbrel::protocol {
namespace {

struct CheckCase {
  std::string name;
  Bound bound;
  SettingValue value;
  // Either the accepted value or the refusal's message.
  std::optional<SettingValue> accepted;
  std::string refusal;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BoundCheck, AcceptsConvertsOrRefusesByKind) {
  const Bound port = Bound::Int{1, 65535};
  const Bound util = Bound::Float{0.1, 0.95};
  const Bound unit = Bound::Float{0, 1};
  const Bound block = Bound::Enum{{"8", "16", "32", "64"}};
  const Bound sched = Bound::Enum{{"fifo", "slai"}};
  const Bound toggle = Bound::Toggle{};
  const Bound flag = Bound::BoolValue{};
  const Bound threads = Bound::IntOrAuto{0, 256};
  const Bound negative = Bound::Int{-5, -1};

  const std::vector<CheckCase> cases = {
      {"int top", port, 65535, SettingValue(65535), ""},
      {"int bottom", port, 1, SettingValue(1), ""},
      {"int above", port, 65536, std::nullopt, "`k` must be between 1 and 65535"},
      {"int below", port, 0, std::nullopt, "`k` must be between 1 and 65535"},
      {"int negative bounds", negative, 0, std::nullopt, "`k` must be between -5 and -1"},
      {"int given whole float", port, 8080.0, std::nullopt, "`k` expected a whole number"},
      {"int given numeric text", port, "8080", std::nullopt, "`k` expected a whole number"},
      {"int given bool", port, true, std::nullopt, "`k` expected a whole number"},
      {"float inside", util, 0.5, SettingValue(0.5), ""},
      {"float ends inclusive", util, 0.95, SettingValue(0.95), ""},
      {"float int below", util, 0, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float above", util, 1.5, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float nan", util, kNaN, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float inf", util, kInf, std::nullopt, "`k` must be between 0.1 and 0.95"},
      {"float -inf wide", Bound::Float{-1e6, 1e20}, -kInf, std::nullopt,
       "`k` must be between -1000000 and 100000000000000000000"},
      {"float bool", util, false, std::nullopt, "`k` expected a number"},
      {"float text", util, "0.5", std::nullopt, "`k` expected a number"},
      {"float int converts", unit, 1, SettingValue(1.0), ""},
      {"float whole bounds", unit, 2, std::nullopt, "`k` must be between 0 and 1"},
      {"enum exact", block, "16", SettingValue("16"), ""},
      {"enum number", block, 16, std::nullopt, "`k` must be one of: 8, 16, 32, 64"},
      {"enum float", block, 16.0, std::nullopt, "`k` must be one of: 8, 16, 32, 64"},
      {"enum case", sched, "Fifo", std::nullopt, "`k` must be one of: fifo, slai"},
      {"enum bool", sched, true, std::nullopt, "`k` must be one of: fifo, slai"},
      {"toggle true", toggle, true, SettingValue(true), ""},
      {"toggle false", toggle, false, SettingValue(false), ""},
      {"toggle int", toggle, 1, std::nullopt, "`k` expected true or false"},
      {"toggle text", toggle, "true", std::nullopt, "`k` expected true or false"},
      {"bool_value true", flag, true, SettingValue(true), ""},
      {"bool_value int", flag, 1, std::nullopt, "`k` expected true or false"},
      {"bool_value text", flag, "true", std::nullopt, "`k` expected true or false"},
      {"int_or_auto auto", threads, "auto", SettingValue("auto"), ""},
      {"int_or_auto int", threads, 256, SettingValue(256), ""},
      {"int_or_auto above", threads, 300, std::nullopt, "`k` must be between 0 and 256"},
      {"int_or_auto Auto", threads, "Auto", std::nullopt, "`k` expected `auto` or a whole number"},
      {"int_or_auto float", threads, 3.0, std::nullopt, "`k` expected `auto` or a whole number"},
      {"int_or_auto bool", threads, true, std::nullopt, "`k` expected `auto` or a whole number"},
  };
  for (const auto& c : cases) {
    auto r = c.bound.check("k", c.value);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.accepted) << c.name;
      EXPECT_EQ(r->kind(), c.accepted->kind()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
      EXPECT_EQ(r.error().key(), "k") << c.name;
    }
  }
}

TEST(BoundCheck, RefusalsCarryTheirFields) {
  auto range = Bound(Bound::Int{1, 65535}).check("port", 65536);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), SettingError(SettingError::OutOfRange{"port", "1", "65535"}));
  EXPECT_EQ(range.error().message(), "`port` must be between 1 and 65535");

  auto fraction = Bound(Bound::Float{0.1, 0.95}).check("gpu_memory_utilization", 0);
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error(), SettingError(SettingError::OutOfRange{"gpu_memory_utilization", "0.1", "0.95"}));
  EXPECT_EQ(fraction.error().message(), "`gpu_memory_utilization` must be between 0.1 and 0.95");

  auto variant = Bound(Bound::Enum{{"8", "16", "32", "64"}}).check("block_size", 16);
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error(), SettingError(SettingError::NotAVariant{"block_size", {"8", "16", "32", "64"}}));
  EXPECT_EQ(variant.error().message(), "`block_size` must be one of: 8, 16, 32, 64");

  auto type = Bound(Bound::Toggle{}).check("enforce_eager", 1);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error(), SettingError(SettingError::WrongType{"enforce_eager", "true or false"}));
}

TEST(SettingError, MessagesOfTheCasesTheSchemaRaises) {
  EXPECT_EQ(SettingError(SettingError::UnknownKey{"colour"}).message(),
            "`colour` is not a setting this agent understands");
  SettingError denied = SettingError::Denied{"model", "the recipe fixes it"};
  EXPECT_EQ(denied.message(), "`model` cannot be set remotely: the recipe fixes it");
  EXPECT_EQ(fmt::format("{}", denied), denied.message());
  EXPECT_EQ(denied.key(), "model");
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(0.0), "0");
  EXPECT_EQ(plain_decimal(-2.5), "-2.5");
  EXPECT_EQ(plain_decimal(1e16), "10000000000000000");
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
}

TEST(SettingValue, IntegersOfAnyWidthAreInts) {
  EXPECT_TRUE(SettingValue(5).is_int());
  EXPECT_TRUE(SettingValue(std::int64_t{5}).is_int());
  EXPECT_TRUE(SettingValue(5u).is_int());
  EXPECT_TRUE(SettingValue(true).is_bool());
  EXPECT_TRUE(SettingValue("x").is_str());
  EXPECT_TRUE(SettingValue(5.0).is_float());
  EXPECT_NE(SettingValue(5), SettingValue(5.0));
}

}  // namespace
}  // namespace nimbrel::protocol
