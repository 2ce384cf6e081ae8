#pragma once
// Turning layered settings into the inference engine's command-line
// arguments, through the engine flag table.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrelctl-core/chain.h"
#include "nimbrelctl-core/flags/table.h"

namespace nimbrel::core::flags {

// Two keys set at once that render the same flag.
struct AliasConflict {
  std::string first;   // the key of the earlier table row
  std::string second;  // the key of the later row
  std::string flag;    // the shared flag, with its "--"

  std::string message() const;
  std::string debug() const;
  bool operator==(const AliasConflict&) const = default;
};

struct RenderedFlags {
  std::vector<std::string> args;  // flags and values, in table order
  // Settings that no flag carries and that were not skipped: (key, rendered
  // value), in key order. They are not applied, and callers say so.
  std::vector<std::pair<std::string, std::string>> unmapped;
};

// The first conflict in table order, if any.
std::optional<AliasConflict> validate_no_alias_conflict(const ResolvedConfig& config);

// Renders in table order: a Value row as the flag and the rendered value, a
// Switch row as the flag alone when the value counts as true. Keys in `skip`
// render nothing and are not reported as unmapped.
RenderedFlags render(const ResolvedConfig& config, std::span<const std::string_view> skip = {});

// The recipe key a user meant by writing an engine flag as a key
// ("max_seq_len" gives "max_model_len"); nothing when no flag is spelled so
// or when the spelling is itself a key of the table.
std::optional<std::string_view> key_for_flag_spelling(std::string_view spelling);

}  // namespace nimbrel::core::flags
