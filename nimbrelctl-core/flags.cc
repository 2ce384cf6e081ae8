/*
 * Walks the flag table, not the settings, so argument order and the conflict reported depend on
 * table order alone. `render` does not look for aliases itself: given both keys of a shared flag
 * it emits that flag twice, so `validate_no_alias_conflict` has to pass first.
 */
#include "nimbrelctl-core/flags.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace nimbrel::core::flags {

std::string AliasConflict::message() const {
  return fmt::format(
      "recipe keys `{}` and `{}` both render `{}`; set only one (they are aliases, and emitting the flag twice is "
      "not meaningful)",
      first, second, flag);
}

std::string AliasConflict::debug() const {
  return fmt::format("AliasConflict {{ first: \"{}\", second: \"{}\", flag: \"{}\" }}", first, second, flag);
}

std::optional<AliasConflict> validate_no_alias_conflict(const ResolvedConfig& config) {
  std::map<std::string_view, std::string_view> key_of_flag;
  for (const FlagRow& row : NIMBREL_FLAGS) {
    if (!config.settings.contains(std::string(row.key))) continue;
    // `try_emplace` keeps the earlier row's key. With both aliases set, `first` is
    // "max_num_batched_tokens" and `second` is "max_prefill_tokens".
    auto [it, fresh] = key_of_flag.try_emplace(row.flag, row.key);
    if (!fresh) return AliasConflict{std::string(it->second), std::string(row.key), std::string(row.flag)};
  }
  return std::nullopt;
}

RenderedFlags render(const ResolvedConfig& config, std::span<const std::string_view> skip) {
  RenderedFlags out;
  std::vector<std::string_view> consumed;
  for (const FlagRow& row : NIMBREL_FLAGS) {
    if (std::find(skip.begin(), skip.end(), row.key) != skip.end()) {
      consumed.push_back(row.key);
      continue;
    }
    auto it = config.settings.find(std::string(row.key));
    if (it == config.settings.end()) continue;
    // Recorded before the kind is looked at, so a switch set to false yields no argument yet is
    // not reported as unmapped.
    consumed.push_back(row.key);
    if (row.kind == FlagKind::Switch) {
      if (it->second.truthy()) out.args.emplace_back(row.flag);
    } else {
      out.args.emplace_back(row.flag);
      out.args.push_back(it->second.render());
    }
  }
  for (const auto& [key, value] : config.settings) {
    if (std::find(consumed.begin(), consumed.end(), key) == consumed.end())
      out.unmapped.emplace_back(key, value.render());
  }
  return out;
}

std::optional<std::string_view> key_for_flag_spelling(std::string_view spelling) {
  const FlagRow* candidate = nullptr;
  for (const FlagRow& row : NIMBREL_FLAGS) {
    // The `min` turns "no character but dashes" (npos) into an empty name, where `substr` would
    // throw.
    std::string_view bare = row.flag.substr(std::min(row.flag.find_first_not_of('-'), row.flag.size()));
    if (bare.size() != spelling.size()) continue;
    // Only the flag's dashes are folded: "max_seq_len" matches "--max-seq-len", but "max-seq-len"
    // does not.
    bool same = std::equal(bare.begin(), bare.end(), spelling.begin(),
                           [](char f, char s) { return (f == '-' ? '_' : f) == s; });
    if (same) {
      candidate = &row;
      break;
    }
  }
  if (!candidate) return std::nullopt;
  // A real key needs no correction: "port" matches "--port" above but ends here with nothing.
  for (const FlagRow& row : NIMBREL_FLAGS) {
    if (row.key == spelling) return std::nullopt;
  }
  return candidate->key;
}

}  // namespace nimbrel::core::flags
