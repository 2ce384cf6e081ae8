/*
 * Turns launch options typed on a command line into checked values: KEY=VALUE texts become a
 * scalar map, and the multi-node flags become a placement or nothing. Both parsers keep no state
 * and report bad input as an InvalidInput error worded for the user. The remaining code words the
 * warning for a setting that was not understood, with a hint at the key that may have been meant.
 */
#include "nimbrelctl/runopts.h"

#include <algorithm>

#include <fmt/format.h>

#include "nimbrelctl-core/flags.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/nearest.h"
#include "nimbrelctl-core/settings.h"

namespace nimbrel::cli {

// Stops at the first bad option and returns no partial map.
Result<core::ScalarMap> parse_run_options(std::span<const std::string> options, std::optional<std::uint16_t> port) {
  core::ScalarMap map;
  for (const std::string& option : options) {
    // The first "=" splits, so "a=b=c" gives key "a" and text "b=c". Only the key is trimmed here.
    auto eq = option.find('=');
    if (eq == std::string::npos)
      return fail(fmt::format("expected KEY=VALUE, got `{}`", option), ErrorKind::InvalidInput);
    std::string key(core::io::trim_white_space(std::string_view(option).substr(0, eq)));
    if (key.empty()) return fail(fmt::format("empty key in `{}`", option), ErrorKind::InvalidInput);
    std::string_view text = std::string_view(option).substr(eq + 1);
    // What YAML cannot read as one scalar is taken as the text typed.
    auto read = core::scalar_from_yaml(text);
    core::ScalarValue value = read ? std::move(*read) : core::ScalarValue{std::string(text)};
    if (auto ok = core::settings::check_override(key, value); !ok)
      return fail(ok.error().message(), ErrorKind::InvalidInput);
    // emplace does not overwrite, so a repeated key is caught even when both values agree. `key`
    // is copied, not moved, because the message still needs it.
    if (!map.emplace(key, std::move(value)).second)
      return fail(fmt::format("`{}` was given more than once", key), ErrorKind::InvalidInput);
  }
  if (port) {
    // Giving the port both ways is an error even if the numbers match, so neither silently wins.
    if (map.contains("port"))
      return fail("port was given both as `--port` and as `-o port=...`; use one", ErrorKind::InvalidInput);
    map.emplace("port", core::ScalarValue{static_cast<std::int64_t>(*port)});
  }
  return map;
}

// An empty optional means a single-node launch, not a failure. The master port is not part of the
// all-or-none rule, since it arrives with a value in every case.
Result<std::optional<core::docker::Placement>> check_multi_node_args(std::optional<std::uint16_t> rank,
                                                                     std::optional<std::uint16_t> world_size,
                                                                     std::optional<std::string> master_addr,
                                                                     std::uint16_t master_port) {
  constexpr std::string_view kTogether = "--rank, --world-size and --master-addr must be given together";
  if (!rank) {
    if (world_size || master_addr) return fail(std::string(kTogether), ErrorKind::InvalidInput);
    return std::nullopt;
  }
  if (!world_size || !master_addr) return fail(std::string(kTogether), ErrorKind::InvalidInput);
  if (*world_size < 2) return fail("--world-size must be at least 2 for a multi-node launch", ErrorKind::InvalidInput);
  // Ranks count from 0: a world size of 2 allows 0 and 1.
  if (*rank >= *world_size)
    return fail(fmt::format("--rank {} is out of range for --world-size {}", *rank, *world_size),
                ErrorKind::InvalidInput);
  return core::docker::Placement{std::move(*master_addr), *rank, *world_size, master_port};
}

std::vector<std::string> suggest_flag_keys(std::string_view typed, std::span<const core::flags::FlagRow> rows) {
  std::vector<std::string_view> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(row.key);
  return core::closest(typed, std::span<const std::string_view>(keys));
}

std::string unmapped_setting_warning(std::string_view key, std::string_view value) {
  // The value is echoed only if it is short and made of these characters: "fp16" is shown, while a
  // path such as "/data/x" reads "withheld", as do an empty value and one over 16 characters.
  bool plain = !value.empty() && value.size() <= 16 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  std::string hint;
  // An exact engine flag spelling gets a definite answer; only otherwise are similar keys
  // suggested.
  if (auto meant = core::flags::key_for_flag_spelling(key))
    hint = fmt::format(". That is the engine's flag name; the setting key is `{}`", *meant);
  else
    hint = core::did_you_mean(suggest_flag_keys(key, core::flags::NIMBREL_FLAGS));
  return fmt::format("warning: `{}` is not a setting this version understands; it will NOT be applied (value: {}){}\n",
                     core::io::printable(key), plain ? value : std::string_view("withheld"), hint);
}

}  // namespace nimbrel::cli
