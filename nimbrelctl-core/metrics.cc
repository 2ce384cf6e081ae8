#include "nimbrelctl-core/metrics.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "nimbrelctl-core/io/lines.h"

namespace nimbrel::core::metrics {
namespace {

using u8 = unsigned char;

bool ascii_space(u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the Unicode white-space character that starts at `i`, or 0.
size_t space_at(std::string_view s, size_t i) {
  u8 c = static_cast<u8>(s[i]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) {
    u8 d = static_cast<u8>(s[i + 1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (left < 3 || c < 0xE1 || c > 0xE3) return 0;
  u8 d = static_cast<u8>(s[i + 1]), e = static_cast<u8>(s[i + 2]);
  if (c == 0xE1) return d == 0x9A && e == 0x80 ? 3 : 0;          // U+1680
  if (c == 0xE3) return d == 0x80 && e == 0x80 ? 3 : 0;          // U+3000
  if (d == 0x80) return (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF) ? 3 : 0;  // U+2000..
  return d == 0x81 && e == 0x9F ? 3 : 0;                         // U+205F
}

// Byte length of the white-space character that ends just before `end`, or 0.
size_t space_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  u8 c = static_cast<u8>(s[end - 1]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  if (end >= 2 && static_cast<u8>(s[end - 2]) == 0xC2) return space_at(s, end - 2);
  if (end >= 3) return space_at(s, end - 3);
  return 0;
}

std::string_view trim_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

struct Split {
  size_t run_begin;  // first byte of the last white-space run
  size_t token;      // first byte after it
};

// Bytes that may appear in a number's spelling (a superset: every ASCII
// letter, for the infinity and NaN spellings).
constexpr auto kNumberByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (u8 c : {'+', '-', '.'}) t[c] = true;
  return t;
}();

// Where the last token of `s` begins, and the white space before it, when
// that token may be a number. A token holding any other byte cannot read as
// a float, so the scan stops there and never walks the rest of the line.
std::optional<Split> trailing_number(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && kNumberByte[static_cast<u8>(s[e - 1])]) --e;
  if (e == 0 || e == s.size() || space_before(s, e) == 0) return std::nullopt;
  size_t token = e;
  while (e > 0) {
    size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return Split{e, token};
}

bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A float as the exposition writes it: decimal digits with an optional sign,
// fraction and exponent, or an infinity or NaN spelling in any case.
std::optional<double> read_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  double v;
  if (equals_nocase(s, "inf") || equals_nocase(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_nocase(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: strtod rounds to infinity or
      // zero, as the value is meant.
      v = std::strtod(std::string(s).c_str(), nullptr);
    } else if (ec != std::errc() || ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Calls f(key, value) for each "key=value" piece between the braces, in order.
template <class F>
void for_each_label(std::string_view inner, F&& f) {
  while (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
  for (;;) {
    size_t comma = inner.find(',');
    std::string_view piece = inner.substr(0, comma);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos)
      f(trim_quotes(trim_space(piece.substr(0, eq))), trim_quotes(trim_space(piece.substr(eq + 1))));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
}

template <class Map>
typename Map::mapped_type& slot(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

// Orders every double, NaNs and signed zeros included, the way IEEE 754's
// totalOrder does, so sorting bounds is well defined whatever they are.
int64_t total_order_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// A histogram's bucket lines come one after another, so the list of the
// previous one is kept at hand instead of being looked up again. Map nodes
// never move, so the pointer stays valid while the map grows.
struct LastBuckets {
  std::string_view name;
  std::vector<Bucket>* list = nullptr;
};

void parse_line(std::string_view line, Scrape& out, LastBuckets& last_buckets) {
  line = trim_space(line);
  if (line.empty() || line.front() == '#') return;
  auto last = trailing_number(line);
  if (!last) return;
  auto value = read_float(line.substr(last->token));
  if (!value) return;
  std::string_view series = line.substr(0, last->run_begin);
  if (auto before = trailing_number(series)) {
    // Two numbers at the end: a value followed by a timestamp, which is dropped.
    if (auto v = read_float(series.substr(before->token))) {
      value = v;
      series = series.substr(0, before->run_begin);
    }
  }
  if (!std::isfinite(*value)) return;

  size_t brace = series.find('{');
  std::string_view name = series.substr(0, brace);
  std::string_view inner = brace == std::string_view::npos ? std::string_view() : series.substr(brace + 1);
  const bool has_labels = brace != std::string_view::npos;

  if (name.size() >= 7 && name.ends_with("_bucket")) {
    std::optional<std::string_view> le;
    if (has_labels)
      for_each_label(inner, [&](std::string_view k, std::string_view v) {
        if (k == "le") le = v;
      });
    if (!le) return;
    std::optional<double> bound;
    if (*le == "Inf" || *le == "+Inf") bound = std::numeric_limits<double>::infinity();
    else bound = read_float(*le);
    if (!bound) return;
    std::string_view histogram = name.substr(0, name.size() - 7);
    if (!last_buckets.list || last_buckets.name != histogram)
      last_buckets = {histogram, &slot(out.buckets, histogram)};
    last_buckets.list->push_back({*bound, *value});
  } else if (name.ends_with("_sum")) {
    slot(out.sum_count, name.substr(0, name.size() - 4)).sum += *value;
  } else if (name.ends_with("_count")) {
    slot(out.sum_count, name.substr(0, name.size() - 6)).count += *value;
  } else {
    Sample sample;
    sample.value = *value;
    if (has_labels)
      for_each_label(inner, [&](std::string_view k, std::string_view v) {
        sample.labels.insert_or_assign(std::string(k), std::string(v));
      });
    slot(out.totals, name) += *value;
    slot(out.samples, name).push_back(std::move(sample));
  }
}

}  // namespace

Scrape parse(std::string_view text) {
  Scrape out;
  LastBuckets last_buckets;
  for (std::string_view line : io::split_lines(text)) parse_line(line, out, last_buckets);
  for (auto& [name, list] : out.buckets)
    std::stable_sort(list.begin(), list.end(), [](const Bucket& a, const Bucket& b) {
      return total_order_key(a.le) < total_order_key(b.le);
    });
  return out;
}

std::optional<double> Scrape::get(std::string_view name) const {
  auto it = totals.find(name);
  if (it == totals.end()) return std::nullopt;
  return it->second;
}

std::optional<double> Scrape::sum_where(std::string_view name, std::string_view key,
                                        std::string_view value) const {
  auto it = samples.find(name);
  if (it == samples.end()) return std::nullopt;
  const std::string wanted(key);
  double sum = -0.0;  // the neutral element of float addition
  for (const auto& s : it->second) {
    auto label = s.labels.find(wanted);
    if (label != s.labels.end() && label->second == value) sum += s.value;
  }
  return sum;
}

std::optional<double> quantile(std::span<const Bucket> buckets, double q) {
  if (buckets.empty() || std::isnan(q) || q < 0 || q > 1) return std::nullopt;
  double total = buckets.back().count;
  if (!(total > 0)) return std::nullopt;
  double rank = q * total;
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (!(buckets[i].count >= rank)) continue;
    Bucket lower = i == 0 ? Bucket{0, 0} : buckets[i - 1];
    const Bucket& b = buckets[i];
    if (std::isinf(b.le)) return std::nullopt;
    double width = b.count - lower.count;
    if (!(width > 0)) return b.le;
    return lower.le + (b.le - lower.le) * (rank - lower.count) / width;
  }
  return std::nullopt;
}

}  // namespace nimbrel::core::metrics
