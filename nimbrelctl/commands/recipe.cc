/*
 * Turns registry recipes into the text that the list, show and search commands print. The handlers
 * load a registry set, hand recipes to text builders that do no output themselves, and write the
 * result. Listing keeps files that failed to load so that they can be shown with a reason, while
 * search drops them. A registry set that does not load stops show and search at once, whereas list
 * prints what it has before it returns the problem.
 */
#include "nimbrelctl/commands/recipe.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/redacted_url.h"
#include "nimbrelctl-core/registry_cache.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "nimbrelctl-protocol/version.h"
#include "nimbrelctl/commands/run.h"
#include "nimbrelctl/commands/table.h"

namespace nimbrel::cli {

// A recipe's texts are its registry's, whoever wrote them: every one is
// printed through this.
using core::io::printable;

std::string registry_label(const core::Recipe& recipe) {
  struct {
    std::string operator()(const core::RecipeSource::Builtin&) const { return "nimbrel"; }
    std::string operator()(const core::RecipeSource::Registry& r) const { return r.name; }
    std::string operator()(const core::RecipeSource::Local&) const { return "local"; }
  } label;
  return std::visit(label, recipe.source.origin);
}

std::vector<core::ReadRecipe> recipe_files(const core::RegistrySet& set) {
  auto files = set.read_all();
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

std::vector<core::Recipe> all_recipes(const core::RegistrySet& set) {
  std::vector<core::Recipe> out;
  for (auto& file : recipe_files(set))
    if (file.recipe) out.push_back(std::move(*file.recipe));
  return out;
}

namespace {

// Why the file cannot be launched: it is no recipe, or the recipe says so.
std::optional<std::string> not_launchable(const core::ReadRecipe& file) {
  if (!file.recipe) return file.recipe.error().message();
  if (auto why = file.recipe->launchable()) return why->message();
  return std::nullopt;
}

}  // namespace

// Filters first and formats second, because the name column's width depends on which files are
// kept. `kept` points into `files` instead of copying recipes, so it is valid only while the
// caller's vector is.
std::string recipe_list_text(const std::vector<core::ReadRecipe>& files, const ListArgs& args) {
  std::vector<std::pair<const core::ReadRecipe*, std::optional<std::string>>> kept;
  std::size_t hidden = 0;
  for (const auto& f : files) {
    // The registry filter comes before the count, so the hidden total covers only the registry
    // asked for.
    if (args.registry && f.registry != *args.registry) continue;
    auto why = not_launchable(f);
    if (!args.all && why) {
      ++hidden;
      continue;
    }
    kept.emplace_back(&f, std::move(why));
  }
  if (kept.empty()) return "no recipes matched\n";
  // Starts at the length of the NAME heading and grows to the longest name, measured after
  // printable because escaping can lengthen it: with names "a" and "llama-3b" the column is 8
  // wide.
  std::size_t width = 4;
  for (const auto& [f, why] : kept) width = std::max(width, char_count(printable(f->name)));
  std::string out = table_line({{"NAME", width}, {"REGISTRY", 8}, {"NODES", 6}}, "MODEL");
  for (const auto& [f, why] : kept) {
    // A file that is no recipe has neither a node count nor a model.
    const core::Recipe* r = f->recipe ? &*f->recipe : nullptr;
    out += table_line(
        {{printable(f->name), width}, {printable(f->registry), 8}, {r ? std::to_string(r->min_nodes) : "-", 6}},
        r ? printable(r->model) : "-");
    if (why) out += fmt::format("{:{}}  \u2514\u2500 not launchable: {}\n", "", width, printable(*why));
  }
  if (!args.all && hidden > 0)
    out += fmt::format("\n{} recipe(s) hidden because they cannot be launched; use --all\n", hidden);
  return out;
}

std::string recipe_show_text(const core::Recipe& r) {
  struct {
    std::string operator()(const core::RecipeSource::Builtin& b) const {
      return fmt::format("built in to nimbrelctl {} ({})", kVersion, b.path);
    }
    std::string operator()(const core::RecipeSource::Registry& g) const {
      return fmt::format("remote registry `{}` ({})", g.name, core::redacted_url(g.url));
    }
    std::string operator()(const core::RecipeSource::Local& l) const { return fmt::format("local file {}", l.path); }
  } source;
  std::string out = fmt::format("name:        {}\n", printable(r.name));
  out += fmt::format("qualified:   {}\n", printable(r.qualified_name()));
  out += fmt::format("model:       {}\n", printable(r.model));
  out += fmt::format("image:       {}\n", printable(r.container));
  out += fmt::format("source:      {}\n", printable(std::visit(source, r.source.origin)));
  out += fmt::format("nodes:       {}{}\n", r.min_nodes, r.max_nodes ? fmt::format(" (max {})", *r.max_nodes) : "");
  const auto why = r.launchable();
  out += why ? fmt::format("launchable:  no \u2014 {}\n", printable(why->message())) : "launchable:  yes\n";
  if (r.description) {
    out += "\ndescription:\n";
    std::string_view text = *r.description;
    // Only one closing line feed is dropped, since it ends the last line and starts no new one:
    // "a\n" prints one line, while "a\n\n" prints "a" and then a blank line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) {
      out += "\n";  // nothing to indent: one empty line, not a line of two spaces
    } else {
      while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Removes the carriage return of a CRLF ending, which printable would otherwise show as an
        // escape.
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += fmt::format("  {}\n", printable(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
  }
  if (!r.defaults.empty()) {
    out += "\nsettings:\n";
    for (const auto& [key, value] : r.defaults)
      out += fmt::format("  {}: {}\n", printable(key), printable(value.render()));
  }
  if (!r.unknown_keys.empty())
    out += fmt::format("\nunrecognised top-level keys (ignored): {}\n",
                       printable(fmt::format("{}", fmt::join(r.unknown_keys, ", "))));
  return out;
}

// Converts UTF-8 to UTF-16, lower-cases there and converts back. If the lower-casing or the
// conversion back fails, the input is returned unchanged, so callers have a text to compare in
// either case.
std::string unicode_lower(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // This call only measures: without a buffer it stores the needed length in `wide_len` and, for
  // non-empty text, reports an overflow in `status`. ICU functions do nothing when handed a
  // failing status, hence the reset before each later call. Malformed bytes become U+FFFD instead
  // of an error.
  u_strFromUTF8WithSub(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), wide_len, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  // A lower-case mapping may grow the text (İ becomes i and a combining dot).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so "I" becomes "i" even under a Turkish
  // locale.
  const int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "",
                                         &status);
  if (U_FAILURE(status)) return text;
  // Three bytes per UTF-16 unit is enough: a single unit needs at most 3, and a surrogate pair
  // needs 4 of the 6 its two units reserve. The resize to `out_len` cuts off the surplus.
  std::string out(static_cast<std::size_t>(lower_len) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// A hit needs the whole query inside one field, so words spread over name and model do not match.
// Both sides are lower-cased the same way, so "LLaMA" finds "llama". An empty query is found at
// position 0 of any text and therefore lists every recipe.
std::string recipe_search_text(const std::vector<core::Recipe>& recipes, const std::string& query) {
  const std::string needle = unicode_lower(query);
  std::string out;
  for (const auto& r : recipes) {
    const bool hit = unicode_lower(r.name).find(needle) != std::string::npos ||
                     unicode_lower(r.model).find(needle) != std::string::npos ||
                     unicode_lower(r.description.value_or("")).find(needle) != std::string::npos;
    if (hit) out += fmt::format("{}  {}\n", printable(r.name), printable(r.model));
  }
  if (out.empty()) return fmt::format("no recipes matched `{}`\n", printable(query));
  return out;
}

Status recipe_list(const core::Context& ctx, const ListArgs& args) {
  auto loaded = core::load_listable_registry_set(ctx);
  write_out(ctx.out, recipe_list_text(recipe_files(loaded.set), args));
  std::string warnings;
  // Covers only the registries being listed, and the warnings go to the error stream so that they
  // do not mix with the table.
  for (const auto& r : loaded.set.remotes)
    if ((!args.registry || *args.registry == r.name) && core::update_unfinished(*r.files, r.path))
      warnings += fmt::format("warning: {}\n", core::unfinished_update_note(r.name));
  write_out(ctx.err, warnings);
  // The built-in recipes are listed even then, but the listing is not all
  // there is.
  if (loaded.problem) return fail(std::move(*loaded.problem));
  return {};
}

Status recipe_show(const core::Context& ctx, const ShowArgs& args) {
  auto set = core::load_registry_set(ctx);
  if (!set) return fail(std::move(set.error()));
  auto recipe = set->resolve(core::RecipeRef::parse(args.recipe));
  if (!recipe) return fail(recipe.error().to_error());
  // The host is inspected only when the launch command is wanted, so a plain show does not depend
  // on the snapshot succeeding.
  if (!args.docker) {
    write_out(ctx.out, recipe_show_text(*recipe));
    return {};
  }
  auto host = core::host_snapshot(ctx.env);
  if (!host) return fail(std::move(host.error()));
  auto command = launch_command(*recipe, {}, *host, std::nullopt);
  if (!command) return fail(std::move(command.error()));
  write_out(ctx.out, fmt::format("{}\n", shown_command(*command, *host, args.portable)));
  return {};
}

// Searches every parsed recipe whether or not it can be launched, so a hit may be one that the
// list hides by default.
Status recipe_search(const core::Context& ctx, const SearchArgs& args) {
  auto set = core::load_registry_set(ctx);
  if (!set) return fail(std::move(set.error()));
  write_out(ctx.out, recipe_search_text(all_recipes(*set), args.query));
  return {};
}

}  // namespace nimbrel::cli
