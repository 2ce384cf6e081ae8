#pragma once
// What `run` checks of the typed overrides before it translates a recipe,
// and the warning for a setting that no engine flag carries.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/flags/table.h"
#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli {

// The -o KEY=VALUE texts (in command-line order) and --port as one override
// map. Each value is read as a YAML scalar (the raw text when it is not one)
// and checked against the settings schema; the first bad option decides the
// error, and no key may be given twice.
Result<core::ScalarMap> parse_run_options(std::span<const std::string> options,
                                          std::optional<std::uint16_t> port);

// A single-node launch (nothing) or this node's rank of a multi-node one.
// --rank, --world-size and --master-addr go together; --master-port always
// has a value and counts only with them.
Result<std::optional<core::docker::Placement>> check_multi_node_args(std::optional<std::uint16_t> rank,
                                                                     std::optional<std::uint16_t> world_size,
                                                                     std::optional<std::string> master_addr,
                                                                     std::uint16_t master_port);

// At most three setting keys of `rows` close to `typed`, best first.
std::vector<std::string> suggest_flag_keys(std::string_view typed, std::span<const core::flags::FlagRow> rows);

// The warning line (with its line feed) for a setting that will not be
// applied. The value is shown only when it is short and plainly harmless;
// anything else could be a secret pasted into the wrong key.
std::string unmapped_setting_warning(std::string_view key, std::string_view value);

}  // namespace nimbrel::cli
