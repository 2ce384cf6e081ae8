#include "nimbrelctl-protocol/settings.h"

#include <charconv>
#include <cmath>

#include <fmt/ranges.h>

namespace nimbrel::protocol {
namespace {

constexpr std::string_view kWholeNumber = "a whole number";
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kTrueOrFalse = "true or false";
constexpr std::string_view kAutoOrWholeNumber = "`auto` or a whole number";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang (the fuzz build) does not deduce aggregate bases without this.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

SettingError wrong_type(std::string_view key, std::string_view expected) {
  return SettingError::WrongType{std::string(key), std::string(expected)};
}

std::expected<SettingValue, SettingError> whole_in_range(std::string_view key, std::int64_t v, std::int64_t min,
                                                         std::int64_t max) {
  if (v < min || v > max) {
    return std::unexpected(SettingError::OutOfRange{std::string(key), fmt::format("{}", min), fmt::format("{}", max)});
  }
  return SettingValue(v);
}

}  // namespace

std::string plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that read
  // back as the same double, which is exactly the form wanted.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const std::string& SettingError::key() const {
  return std::visit([](const auto& e) -> const std::string& { return e.key; }, detail);
}

std::string SettingError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownKey& e) { return fmt::format("`{}` is not a setting this agent understands", e.key); },
          [](const Denied& e) { return fmt::format("`{}` cannot be set remotely: {}", e.key, e.reason); },
          [](const OutOfRange& e) { return fmt::format("`{}` must be between {} and {}", e.key, e.min, e.max); },
          [](const NotAVariant& e) { return fmt::format("`{}` must be one of: {}", e.key, fmt::join(e.allowed, ", ")); },
          [](const WrongType& e) { return fmt::format("`{}` expected {}", e.key, e.expected); },
      },
      detail);
}

std::expected<SettingValue, SettingError> Bound::check(std::string_view key, const SettingValue& value) const {
  using Result = std::expected<SettingValue, SettingError>;
  auto boolean = [&]() -> Result {
    if (!value.is_bool()) return std::unexpected(wrong_type(key, kTrueOrFalse));
    return value;
  };
  return std::visit(
      Overloaded{
          [&](const Int& b) -> Result {
            if (!value.is_int()) return std::unexpected(wrong_type(key, kWholeNumber));
            return whole_in_range(key, value.as_int(), b.min, b.max);
          },
          [&](const Float& b) -> Result {
            double d = 0;
            if (value.is_int()) {
              d = static_cast<double>(value.as_int());
            } else if (value.is_float()) {
              d = value.as_float();
            } else {
              return std::unexpected(wrong_type(key, kNumber));
            }
            // Written so that NaN fails too.
            if (!(std::isfinite(d) && d >= b.min && d <= b.max)) {
              return std::unexpected(SettingError::OutOfRange{std::string(key), plain_decimal(b.min), plain_decimal(b.max)});
            }
            return SettingValue(d);
          },
          [&](const Enum& b) -> Result {
            if (value.is_str()) {
              for (const std::string& v : b.variants) {
                if (v == value.as_str()) return SettingValue(v);
              }
            }
            return std::unexpected(SettingError::NotAVariant{std::string(key), b.variants});
          },
          [&](const Toggle&) { return boolean(); },
          [&](const BoolValue&) { return boolean(); },
          [&](const IntOrAuto& b) -> Result {
            if (value.is_int()) return whole_in_range(key, value.as_int(), b.min, b.max);
            if (value.is_str() && value.as_str() == "auto") return value;
            return std::unexpected(wrong_type(key, kAutoOrWholeNumber));
          },
      },
      kind);
}

}  // namespace nimbrel::protocol
