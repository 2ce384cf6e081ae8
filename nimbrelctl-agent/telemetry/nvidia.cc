/*
 * Builds the GPU query and turns a line of its answer into a GpuRow. The field order in argv and
 * the indexes in parse must change together, as the output has no header to match names against.
 * parse cuts the line at commas and passes the pieces to number, directly or through the integer
 * converters, and number asks unavailable first, so a placeholder never reaches strtod.
 */
#include "nimbrelctl-agent/telemetry/nvidia.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace nimbrel::agent::telemetry::nvidia {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first whitespace-separated token as a decimal number; the unit after
// it is ignored.
std::optional<double> number(std::string_view field) {
  if (unavailable(field)) return std::nullopt;
  const auto b = field.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  const auto e = field.find_first_of(kSpace, b);
  const std::string token(field.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
  // strtod also reads hexadecimal ("0x1p4") and "nan(...)"; neither is a
  // decimal number.
  if (token.find_first_of("xX(") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // The whole token must be consumed: "45.2 W" gives 45.2 because the token ends at the space, but
  // "45.2W" is absent.
  if (end != token.c_str() + token.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> mebibytes(std::string_view field) {
  const auto v = number(field);
  if (!v) return std::nullopt;
  const double bytes = *v * 1024.0 * 1024.0;
  // strtod accepts "nan" and "inf", and converting a double that the integer type cannot hold is
  // undefined, so both ends are settled before the cast.
  if (std::isnan(bytes) || bytes <= 0) return 0;
  // The bound is 2 to the 64th, since the largest 64-bit integer has no exact double; infinity
  // ends here too.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::uint32_t> clock_mhz(std::string_view field) {
  const auto v = number(field);
  if (!v) return std::nullopt;
  if (std::isnan(*v) || *v <= 0) return 0;
  // This limit is exact as a double. Smaller values lose their fraction, so 1980.7 becomes 1980.
  if (*v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::vector<std::string> argv() {
  return {"nvidia-smi",
          "--query-gpu=name,memory.total,memory.used,utilization.gpu,clocks.current.sm,temperature.gpu,power.draw",
          "--format=csv,noheader"};
}

std::string_view first_line(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  // The sizes differ only when a line feed was found, so an unterminated line keeps its carriage
  // return, which trim treats as white space.
  if (line.size() < output.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool unavailable(std::string_view field) {
  const std::string_view t = trim(field);
  if (t.empty()) return true;
  for (std::string_view none : {"n/a", "[n/a]", "[unknown error]", "[not supported]", "[Insufficient Permissions]"}) {
    if (iequals(t, none)) return true;
  }
  return false;
}

GpuRow parse(std::string_view line) {
  // Pieces the line does not supply stay empty and so read as unavailable; text after a seventh
  // comma is dropped. In "A, 8192 MiB" the second piece gives 8589934592 bytes and the other
  // numbers are absent.
  std::array<std::string_view, 7> fields{};
  std::size_t i = 0;
  while (i < fields.size()) {
    const auto comma = line.find(',');
    fields[i++] = line.substr(0, comma);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  GpuRow row;
  if (!unavailable(fields[0])) row.name = std::string(trim(fields[0]));
  row.memory_total_bytes = mebibytes(fields[1]);
  row.memory_used_bytes = mebibytes(fields[2]);
  row.utilization = number(fields[3]);
  row.sm_clock_mhz = clock_mhz(fields[4]);
  row.temperature_c = number(fields[5]);
  row.power_w = number(fields[6]);
  return row;
}

}  // namespace nimbrel::agent::telemetry::nvidia
