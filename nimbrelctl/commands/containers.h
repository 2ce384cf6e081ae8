#pragma once
// `stop`, `logs` and `status`: the recipe containers this system started on
// this machine, found by their management labels and their name
// ("nimbrel-" and the recipe's name).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// The recipe's name the typed reference resolves to, or the resolver's
// error (with its suggestions).
Result<std::string> recipe_label_value(const core::Context& ctx, std::string_view typed);

// Container names in docker's order: one per non-blank line, trimmed.
std::vector<std::string> name_list(std::string_view docker_output);

struct StatusRow {
  std::string name, status, image;
  bool operator==(const StatusRow&) const = default;
};
std::vector<StatusRow> status_rows(std::string_view docker_output);

// `value` with every character that docker's name filter (a regular
// expression) would read as an operator escaped.
std::string regex_escape(std::string_view value);

// The containers carrying the recipe label `value` (running ones, or all
// with `include_stopped`). A failing listing is an error, so that a docker
// that cannot answer is never mistaken for "nothing runs".
Result<std::vector<std::string>> list_managed_containers(const core::io::ProcessRunner& runner,
                                                         std::string_view value, bool include_stopped);

Status stop_containers(const core::Context& ctx, const std::vector<std::string>& names);
Status show_recipe_logs(const core::Context& ctx, const LogsArgs& args, std::string_view value);

// The commands, with the recipe resolution (`resolve`) handed in so the
// fall-backs for a recipe that no longer resolves can be tested alone.
using LabelResolver = Result<std::string> (*)(const core::Context& ctx, std::string_view typed);
Status containers_stop_in(const core::Context& ctx, const StopArgs& args, LabelResolver resolve);
Status containers_logs_in(const core::Context& ctx, const LogsArgs& args, LabelResolver resolve);

Status containers_stop(const core::Context& ctx, const StopArgs& args);
Status containers_logs(const core::Context& ctx, const LogsArgs& args);
Status containers_status(const core::Context& ctx);

}  // namespace nimbrel::cli
