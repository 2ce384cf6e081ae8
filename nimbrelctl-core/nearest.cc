/*
 * Decodes names into code points, measures how many edits separate them, and turns the nearest
 * ones into a question for an error message. closest ranks the candidates with the same distance
 * routine that edit_distance exposes, and did_you_mean words the names it is given.
 */
#include "nimbrelctl-core/nearest.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace nimbrel::core {
inline namespace nearest {
namespace {

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  out.reserve(text.size());
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    // An ill-formed sequence becomes U+FFFD, so it still counts as a character.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::size_t distance(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // One row of the table: row[j] is the distance between the prefix of `a`
  // read so far and the first j characters of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value at j - 1, which row[j - 1] has already lost.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) { return distance(code_points(a), code_points(b)); }

std::vector<std::string> closest(std::string_view wanted, std::span<const std::string_view> candidates) {
  const std::vector<UChar32> w = code_points(wanted);
  std::vector<std::pair<std::size_t, std::string_view>> kept;
  for (std::string_view candidate : candidates) {
    // Distance 0 puts completions first. An equal name is not longer, so it gets its 0 from
    // distance instead.
    if (w.size() >= 4 && candidate.size() > wanted.size() && candidate.starts_with(wanted)) {
      kept.emplace_back(0, candidate);
      continue;
    }
    const std::vector<UChar32> c = code_points(candidate);
    const std::size_t d = distance(w, c);
    // A quarter of the longer length, held between 2 and 5: 5 characters allow 2 edits, 12 allow
    // 3, and 20 or more allow 5.
    const std::size_t limit = std::min<std::size_t>(5, std::max<std::size_t>(2, std::max(w.size(), c.size()) / 4));
    if (d <= limit) kept.emplace_back(d, candidate);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) out.emplace_back(kept[i].second);
  return out;
}

std::string did_you_mean(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = ". Did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + "?";
}

}  // namespace nearest
}  // namespace nimbrel::core
