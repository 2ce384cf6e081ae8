#pragma once
// `recipe list|show|search` (also the top-level `list`, `show`, `search`):
// finding and inspecting the recipes this node can resolve, compiled in or
// from the registries the user added. Nothing here writes or runs anything.
#include <string>
#include <vector>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// The name lists show and filter a recipe's registry by: "nimbrel" for a
// compiled-in recipe, the registry's name, or "local" for a file.
std::string registry_label(const core::Recipe& recipe);

// Every recipe file of the set as read, sorted by name (stable: compiled-in
// first, then the registries in file order), those that could not be read
// or parsed among them. Each file is read once.
std::vector<core::ReadRecipe> recipe_files(const core::RegistrySet& set);

// The recipes of `recipe_files` that were read, in that order. A recipe
// that does not load is left out without a word.
std::vector<core::Recipe> all_recipes(const core::RegistrySet& set);

// What the commands print, from recipes already collected. A listed file
// that is no recipe cannot be launched either: --all shows it, with why.
std::string recipe_list_text(const std::vector<core::ReadRecipe>& files, const ListArgs& args);
std::string recipe_show_text(const core::Recipe& recipe);
std::string recipe_search_text(const std::vector<core::Recipe>& recipes, const std::string& query);

// Full Unicode lower-case mapping (not locale-tailored).
std::string unicode_lower(const std::string& text);

Status recipe_list(const core::Context& ctx, const ListArgs& args);
Status recipe_show(const core::Context& ctx, const ShowArgs& args);
Status recipe_search(const core::Context& ctx, const SearchArgs& args);

}  // namespace nimbrel::cli
