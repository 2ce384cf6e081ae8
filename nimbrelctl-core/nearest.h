#pragma once
// When a user names something that does not exist, offer at most three
// existing names close to it. The one rule for "close" and the one wording of
// the offer, shared by registry and recipe resolution and by `run`'s check of
// override keys.
#include <cstddef>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core {
inline namespace nearest {

// Levenshtein distance over code points (insertions, deletions and
// substitutions cost 1; no transpositions).
std::size_t edit_distance(std::string_view a, std::string_view b);

// At most three candidates close to `wanted`, nearest first and, at equal
// distance, in byte order. A wanted name of four or more characters that
// begins a longer candidate offers it as a completion, ahead of mere near
// misses. Repeated candidates are offered repeatedly.
std::vector<std::string> closest(std::string_view wanted, std::span<const std::string_view> candidates);

template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
std::vector<std::string> closest(std::string_view wanted, R&& candidates) {
  std::vector<std::string_view> views;
  for (auto&& c : candidates) views.emplace_back(c);
  return closest(wanted, std::span<const std::string_view>(views));
}

// "" for no names, else ". Did you mean a, b?" to append to a message.
std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace nearest
}  // namespace nimbrel::core
