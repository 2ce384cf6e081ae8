/*
 * Finds recipe containers through `docker ps`, then stops them, streams their logs or prints them
 * as a table. The public stop and logs commands pass recipe_label_value to the `_in` functions,
 * which turn the typed reference into a label value and ask list_managed_containers for names.
 * When resolving fails, the typed text itself is tried as the label value, and the resolver's
 * error comes back if that finds nothing. No state is kept between calls, so a container can
 * vanish between a listing and the action on it.
 */
#include "nimbrelctl/commands/containers.h"

#include <fmt/format.h>

#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/docker/quote.h"
#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

namespace {

using core::docker::cli::Listing;

Status ps_failed(const core::io::ProcessOutput& out) {
  return fail(fmt::format("`docker ps` failed: {}", trim(out.stderr)));
}

// Folds A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reference appears as typed in the sentence but shell-quoted in the suggested command, so
// that one with spaces can still be pasted as a single argument.
std::string no_container_message(std::string_view typed) {
  return fmt::format(
      "no container for `{}` on this machine.\nEither it was never started here \u2014 `nimbrelctl status` lists "
      "what is running \u2014 or it started and exited: recipes run with `--rm`, so a container that dies is "
      "removed and its logs go with it.\nTo keep the next one so its logs survive:\n    nimbrelctl run {} --no-rm",
      typed, core::docker::shell_quote(typed));
}

}  // namespace

Result<std::string> recipe_label_value(const core::Context& ctx, std::string_view typed) {
  auto set = core::load_registry_set(ctx);
  if (!set) return fail(std::move(set.error()));
  auto recipe = set->resolve(core::RecipeRef::parse(typed));
  if (!recipe) return fail(recipe.error().to_error());
  return std::move(recipe->name);
}

std::vector<std::string> name_list(std::string_view docker_output) {
  std::vector<std::string> names;
  for (std::string_view line : core::io::non_blank_lines(docker_output)) names.emplace_back(trim(line));
  return names;
}

std::vector<StatusRow> status_rows(std::string_view docker_output) {
  std::vector<StatusRow> rows;
  for (std::string_view line : core::io::non_blank_lines(docker_output)) {
    std::string_view piece[3];
    for (auto& p : piece) {
      const auto tab = line.find('\t');
      // With no tab left, `tab` is npos and substr takes the whole rest. A line holding only
      // `web`, a tab and `Up 2 hours` gives that name and status and an empty image; text after a
      // third tab is dropped.
      p = line.substr(0, tab);
      if (tab == std::string_view::npos) {
        line = {};
        break;
      }
      line.remove_prefix(tab + 1);
    }
    rows.push_back({std::string(piece[0]), std::string(piece[1]), std::string(piece[2])});
  }
  return rows;
}

std::string regex_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash is in the set as well, so one in the input stays literal. `a.b+c` becomes
    // `a\.b\+c`; unescaped, the dot would match any character.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Result<std::vector<std::string>> list_managed_containers(const core::io::ProcessRunner& runner,
                                                         std::string_view value, bool include_stopped) {
  auto out = runner.run(core::docker::cli::ps(core::docker::recipe_filter(value), "{{.Names}}",
                                              include_stopped ? Listing::All : Listing::Running));
  if (!out) return fail(std::move(out.error()));
  // The error is taken out of the Status and wrapped again because success here carries a list of
  // names.
  if (out->code != 0) return std::unexpected(ps_failed(*out).error());
  return name_list(out->stdout);
}

Status stop_containers(const core::Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> failed;
  for (const auto& name : names) {
    // One name per call, so the exit status and stderr belong to this container alone and one
    // failure does not keep the rest from being stopped.
    auto out = ctx.runner.run(core::docker::cli::stop({&name, 1}));
    // Failing to run docker at all ends the loop at once, since the remaining names would need the
    // same program.
    if (!out) return fail(std::move(out.error()));
    if (out->code == 0) {
      write_out(ctx.out, fmt::format("stopped {}\n", name));
      continue;
    }
    // The match ignores case so that it does not hang on how docker capitalises the message. A
    // container that went away after the listing is already in the wanted state and does not count
    // as a failure.
    const std::string lower = ascii_lower(out->stderr);
    if (lower.find("no such container") != std::string::npos || lower.find("no such object") != std::string::npos) {
      write_out(ctx.out, fmt::format("{} is not running\n", name));
      continue;
    }
    write_out(ctx.err, fmt::format("could not stop {}: {}\n", name, trim(out->stderr)));
    failed.push_back(name);
  }
  if (!failed.empty())
    return fail(fmt::format("could not stop {} container(s): {}", failed.size(), fmt::join(failed, ", ")));
  return {};
}

Status containers_stop_in(const core::Context& ctx, const StopArgs& args, LabelResolver resolve) {
  if (args.all) {
    auto out = ctx.runner.run(core::docker::cli::ps(core::docker::managed_filter(), "{{.Names}}"));
    if (!out) return fail(std::move(out.error()));
    if (out->code != 0) return ps_failed(*out);
    const auto names = name_list(out->stdout);
    if (names.empty()) {
      write_out(ctx.out, "nothing running\n");
      return {};
    }
    return stop_containers(ctx, names);
  }
  if (!args.recipe) return fail("name a recipe to stop, or pass --all");
  const std::string& typed = *args.recipe;
  auto label = resolve(ctx, typed);
  if (label) {
    auto names = list_managed_containers(ctx.runner, *label, false);
    if (!names) return fail(std::move(names.error()));
    if (names->empty()) {
      write_out(ctx.out, fmt::format("{} is not running\n", typed));
      return {};
    }
    return stop_containers(ctx, *names);
  }
  // A recipe that no longer resolves may still have running containers,
  // found by the label value as typed.
  auto names = list_managed_containers(ctx.runner, typed, false);
  if (!names) return fail(std::move(names.error()));
  // The resolver's error is held back until here: it is shown only when the label lookup worked
  // and found nothing. If that lookup fails, its own error is returned instead.
  if (names->empty()) return fail(std::move(label.error()));
  return stop_containers(ctx, *names);
}

Status show_recipe_logs(const core::Context& ctx, const LogsArgs& args, std::string_view value) {
  const std::string& typed = args.recipe;
  std::string container = core::docker::container_name(typed);
  // Tries the exact name first, in any state, so an exited container can still be read. The
  // anchors matter because docker's name filter also matches parts of names: without them
  // `nimbrel-a` would find `nimbrel-ab`.
  auto probe = ctx.runner.run(
      core::docker::cli::ps(fmt::format("name=^{}$", regex_escape(container)), "{{.Names}}", Listing::All));
  if (!probe) return fail(std::move(probe.error()));
  // Only a successful, empty answer leads to the search by label. If the probe exits non-zero, the
  // derived name is kept and `docker logs` decides the outcome.
  if (probe->code == 0 && trim(probe->stdout).empty()) {
    auto running = list_managed_containers(ctx.runner, value, false);
    if (!running) return fail(std::move(running.error()));
    if (running->size() == 1) {
      container = running->front();
    } else {
      auto every = list_managed_containers(ctx.runner, value, true);
      if (!every) return fail(std::move(every.error()));
      // Offers all containers unless the running list is at least as long. With 2 running out of
      // 3, all 3 are listed; with none running and 1 exited, that one is used. If one of 2 running
      // containers disappears between the two listings, the longer running list is kept.
      const auto& candidates = !running->empty() && running->size() >= every->size() ? *running : *every;
      if (candidates.empty()) return fail(no_container_message(typed));
      if (candidates.size() > 1)
        return fail(fmt::format(
            "`{}` has {} containers on this machine{}: {}. Read one with:  docker logs --tail 200 -f <name>", typed,
            candidates.size(), running->empty() ? " (none running)" : "", fmt::join(candidates, ", ")));
      container = candidates.front();
    }
  }
  auto code = ctx.runner.run_streaming(core::docker::cli::logs(container, args.tail, args.follow));
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) return fail(fmt::format("`docker logs` exited with status {}", *code));
  return {};
}

Status containers_logs_in(const core::Context& ctx, const LogsArgs& args, LabelResolver resolve) {
  auto label = resolve(ctx, args.recipe);
  if (label) return show_recipe_logs(ctx, args, *label);
  auto names = list_managed_containers(ctx.runner, args.recipe, true);
  // Stopped containers count here because their logs can still be read. A failed listing also
  // gives the resolver's error, unlike in containers_stop_in, where the listing's error wins.
  if (!names || names->empty()) return fail(std::move(label.error()));
  return show_recipe_logs(ctx, args, args.recipe);
}

Status containers_status(const core::Context& ctx) {
  // The field order and the tabs are what status_rows splits on, so the format and that parser
  // have to change together.
  auto out =
      ctx.runner.run(core::docker::cli::ps(core::docker::managed_filter(), "{{.Names}}\t{{.Status}}\t{{.Image}}"));
  if (!out) return fail(std::move(out.error()));
  if (out->code != 0) return ps_failed(*out);
  const auto rows = status_rows(out->stdout);
  if (rows.empty()) {
    write_out(ctx.out, "nothing running\n");
    return {};
  }
  std::string text = table_line({{"CONTAINER", 40}, {"STATUS", 24}}, "IMAGE");
  // The widths repeat those of the header line; changing one without the other breaks the columns.
  for (const auto& r : rows) text += table_line({{r.name, 40}, {r.status, 24}}, r.image);
  write_out(ctx.out, text);
  return {};
}

Status containers_stop(const core::Context& ctx, const StopArgs& args) {
  return containers_stop_in(ctx, args, recipe_label_value);
}

Status containers_logs(const core::Context& ctx, const LogsArgs& args) {
  return containers_logs_in(ctx, args, recipe_label_value);
}

}  // namespace nimbrel::cli
