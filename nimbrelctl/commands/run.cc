/*
 * Turns a recipe into a docker command and starts it, or prints it when asked. run_recipe drives
 * the rest in a fixed order: resolve and translate, gather warnings, print and stop there if
 * asked, check the model cache, pull the image, replace and start the container, then look whether
 * it stayed up. The helpers return an optional text, where empty means nothing to report;
 * run_recipe decides whether that text is a warning on the error stream or ends the launch as a
 * failure.
 */
#include "nimbrelctl/commands/run.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "nimbrelctl-agent/telemetry/device.h"
#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/docker/quote.h"
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl-core/settings/caution.h"
#include "nimbrelctl/commands/table.h"
#include "nimbrelctl/runopts.h"

namespace nimbrel::cli {

namespace {

// The ull suffix matters: 25 shifted left by 30 does not fit in a 32-bit int.
constexpr std::uint64_t kLowDiskBytes = 25ull << 30;  // 26,843,545,600

}  // namespace

// The translator has its own error type, so a refusal is converted before it is passed up, while a
// success is moved out of the one result into the other.
Result<core::docker::DockerCommand> launch_command(const core::Recipe& recipe, const core::ScalarMap& overrides,
                                                   const core::HostSnapshot& host,
                                                   const std::optional<core::docker::Placement>& placement) {
  auto command = core::docker::translate(recipe, overrides, {}, host, placement, core::docker::builtin_profiles());
  if (!command) return fail(command.error().to_error());
  return std::move(*command);
}

std::string shown_command(const core::docker::DockerCommand& command, const core::HostSnapshot& host, bool portable) {
  return portable ? command.display_portable(host.home, "$HOME") : command.display();
}

// The limit itself gives no warning, only less than it does. The size shown is in units of 2^30
// bytes, so 10,737,418,240 free bytes read as "10.0 GB".
std::optional<std::string> low_disk_warning(std::optional<std::uint64_t> free, std::string_view path) {
  if (!free || *free >= kLowDiskBytes) return std::nullopt;
  return fmt::format(
      "only {:.1f} GB free on {}. The runtime image is ~3 GB and the smallest model in the catalogue is ~22 GB, so "
      "a launch that has to pull either will fail \u2014 usually with a message about docker or a truncated "
      "download, not about space.",
      static_cast<double>(*free) / static_cast<double>(1ull << 30), path);
}

std::optional<std::string> warn_low_disk(const core::io::FileSystem& files, const std::filesystem::path& path) {
  return low_disk_warning(files.free_bytes(path), path.string());
}

// Works on any two neighbours of an argument list, so a pair that is not a flag with a number is
// normal input and gives nothing. For "--some-flag" and "+0.9" the lookup gets the key "some_flag"
// and the number 0.9.
std::optional<std::string> normalize_flag_arg(std::string_view flag, std::string_view value,
                                              std::string_view accelerator) {
  if (!flag.starts_with("--")) return std::nullopt;
  // The number may carry a sign; from_chars takes only the minus.
  std::string_view digits = value;
  // The plus is dropped only when no minus follows. "+-5" keeps it and so fails to parse, where
  // stripping would have let it pass as -5.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  double number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole value must be consumed: "8k" parses as 8 but stops before the "k", so it does not
  // count as a number.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  std::string key(flag.substr(2));
  // The caution lookup takes setting names with underscores, while the flag spells them with
  // dashes.
  std::replace(key.begin(), key.end(), '-', '_');
  return core::settings::caution(key, accelerator, number);
}

std::vector<std::string> accelerator_cautions(const core::io::ProcessRunner& runner,
                                              const std::vector<std::string>& engine_args) {
  std::vector<std::string> out;
  // Without a known accelerator there is nothing to judge the settings against, so the list stays
  // empty and the launch goes on.
  const auto name = agent::telemetry::accelerator_name(runner);
  if (!name || name->empty()) return out;
  // Each argument is tried with the one after it, so {"--a", "1", "--b"} gives ("--a", "1") and
  // ("1", "--b"), and the second is dropped for lacking the dashes. Writing the bound as i + 1
  // keeps an empty list from wrapping around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < engine_args.size(); ++i) {
    if (auto c = normalize_flag_arg(engine_args[i], engine_args[i + 1], *name)) out.push_back(std::move(*c));
  }
  return out;
}

// Weights is the only state that lets the launch go on. The other two both end with the download
// command, but tell a model that was never fetched from one whose download is incomplete. The
// model name comes from the recipe, so it is made printable before it is shown.
std::optional<std::string> offline_cache_problem(core::CacheState state, std::string_view typed,
                                                 std::string_view model, std::string_view cache_root) {
  switch (state) {
    case core::CacheState::Weights:
      return std::nullopt;
    case core::CacheState::Absent:
      return fmt::format(
          "`{}` needs the model `{}`, which is not in {}.\nThe launch runs offline, so it cannot download it. Fetch "
          "it first:\n    {}",
          typed, core::io::printable(model), cache_root, core::download_command(model));
    case core::CacheState::NoWeights:
      break;
  }
  return fmt::format(
      "`{}` needs the model `{}`. Its cache directory exists in {}, but holds no weight files \u2014 only metadata, "
      "which is what an interrupted or metadata-only download leaves behind.\nThe launch runs offline, so it cannot "
      "fetch the rest. Complete it with:\n    {}",
      typed, core::io::printable(model), cache_root, core::download_command(model));
}

std::optional<std::string> find_running_copy(const core::io::ProcessRunner& runner, const core::io::Clock& clock,
                                             std::string_view recipe, std::string_view container,
                                             std::chrono::seconds delay, bool kept) {
  // The wait comes before the query, because an engine that fails at load may still be listed
  // right after docker accepted it.
  clock.sleep_for(delay);
  const auto ps = runner.run(core::docker::cli::ps_ids(core::docker::recipe_filter(recipe)));
  // Only a clear "nothing runs" counts: a docker that cannot answer is no
  // evidence that the launch failed.
  if (!ps || ps->code != 0 || !trim(ps->stdout).empty()) return std::nullopt;
  std::string text = fmt::format(
      "`{}` started and then exited within {}s.\nThat is the container failing at load rather than the launch "
      "failing: docker accepted it, and the engine stopped afterwards.\n",
      container, delay.count());
  // The recipe name goes into commands the user is meant to paste into a shell, so it is quoted
  // for one.
  const std::string quoted = core::docker::shell_quote(recipe);
  if (kept) {
    text += fmt::format("The container was kept because of `--no-rm`, so its logs survive. Read them with:\n"
                        "    nimbrelctl logs {}\n",
                        quoted);
  } else {
    text += fmt::format(
        "Its logs are already gone, because the launch runs with `--rm`. Re-run keeping the container so they "
        "survive:\n    nimbrelctl run {} --no-rm\nthen read them with `nimbrelctl logs {}`.",
        quoted, quoted);
    text += " ";
  }
  text +=
      "The usual causes are an image with no kernel target for this checkpoint, a KV dtype the engine refuses, and "
      "not enough memory.";
  return text;
}

// The result stays text and is not checked here to be a number.
std::string serving_port(const std::vector<std::string>& engine_args) {
  return core::docker::port_argument(engine_args).value_or("8888");
}

Status run_recipe(const core::Context& ctx, const RunArgs& args) {
  auto set = core::load_registry_set(ctx);
  if (!set) return fail(std::move(set.error()));
  auto recipe = set->resolve(core::RecipeRef::parse(args.recipe));
  if (!recipe) return fail(recipe.error().to_error());
  // The override has to be in the recipe before launch_command translates it, since the image that
  // is later shown, pulled and started comes from that command.
  if (args.image) recipe->container = *args.image;
  auto overrides = parse_run_options(args.options, args.port);
  if (!overrides) return fail(std::move(overrides.error()));
  // The result holds an optional: a refusal ends the launch, while an empty optional is a valid
  // answer and is passed on to the translation.
  auto placement = check_multi_node_args(args.rank, args.world_size, args.master_addr, args.master_port);
  if (!placement) return fail(std::move(placement.error()));
  auto host = core::host_snapshot(ctx.env);
  if (!host) return fail(std::move(host.error()));
  auto command = launch_command(*recipe, *overrides, *host, *placement);
  if (!command) return fail(std::move(command.error()));
  // Set before the print branch and the start, so both work from the changed command. The same
  // field later tells find_running_copy whether the logs survive.
  if (args.no_rm) command->rm = false;

  // Warnings are collected and written to the error stream, so with --print the output stream
  // carries just the docker command.
  std::string warnings;
  for (const auto& [key, value] : command->unmapped) warnings += unmapped_setting_warning(key, value);
  if (!command->unknown_keys.empty())
    warnings += fmt::format("warning: recipe has unrecognised top-level keys, ignored: {}\n",
                            core::io::printable(fmt::format("{}", fmt::join(command->unknown_keys, ", "))));
  for (const auto& caution : accelerator_cautions(ctx.runner, command->args))
    warnings += fmt::format("warning: {}\n", core::io::printable(caution));
  if (auto low = warn_low_disk(ctx.files, host->hf_home)) warnings += fmt::format("warning: {}\n", *low);
  write_out(ctx.err, warnings);

  if (args.print) {
    write_out(ctx.out, fmt::format("{}\n", shown_command(*command, *host, args.portable)));
    return {};
  }

  // Checked after the print branch, so a command can be shown without the model on disk, and
  // before the pull, so no image is fetched for a launch that would not find its weights.
  if (auto problem = offline_cache_problem(core::docker::cli::model_cache(*command, host->hf_home, recipe->model),
                                           args.recipe, recipe->model, host->hf_home))
    return fail(std::move(*problem));

  if (!args.no_pull) {
    write_out(ctx.err, fmt::format("pulling {} ...\n", core::io::printable(command->image)));
    auto pulled = ctx.runner.run_streaming(core::docker::cli::pull(command->image));
    // Two separate failures: docker could not be run at all, or it ran and returned a status other
    // than 0.
    if (!pulled) return fail(std::move(pulled.error()));
    if (*pulled != 0) return fail(fmt::format("`docker pull {}` failed with status {}", command->image, *pulled));
  }

  // A copy of this launch already running, or an old container of the name,
  // is replaced without asking.
  auto started = core::docker::cli::replace_and_run(ctx.runner, *command, std::nullopt);
  if (!started) return fail(std::move(started.error()));
  if (started->code != 0)
    return fail(fmt::format("`docker run` failed with status {}:\n{}", started->code, trim(started->stderr)));

  const std::string port = serving_port(command->args);
  // The search goes by the resolved recipe's name, not by what the user typed, and the container's
  // name is used for the message. Success is reported only once this check finds nothing wrong.
  if (auto gone = find_running_copy(ctx.runner, ctx.clock, recipe->name, command->name, kStartCheckDelay, !command->rm))
    return fail(std::move(*gone));

  std::string lines = fmt::format("started {}\n", command->name);
  // The endpoint line is left out when no URL can be formed from the port text.
  if (auto url = core::docker::cli::endpoint_url(port)) lines += fmt::format("endpoint: {}\n", *url);
  const std::string quoted = core::docker::shell_quote(recipe->name);
  lines += fmt::format("logs:     nimbrelctl logs {} --follow\n", quoted);
  lines += fmt::format("stop:     nimbrelctl stop {}\n", quoted);
  write_out(ctx.out, lines);
  return {};
}

}  // namespace nimbrel::cli
