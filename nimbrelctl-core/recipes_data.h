#pragma once
// The compiled-in recipe set: the files of nimbrel-recipes-data/, embedded
// at build time, one folder per model family. It is the built-in registry,
// "@nimbrel/{name}", present without any registry having been added.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/embedded_recipes.h"

namespace nimbrel::core::recipes_data {

// One compiled-in recipe file. Everything borrows from data that lives for
// the whole run.
struct RecipeFile {
  std::string_view name;      // the file stem: the recipe's name
  std::string_view path;      // relative to the tree, "gemma4/gemma-4-31b-nvfp4.yaml"
  std::string_view contents;  // the YAML text
};

// Every ".yaml" file of the tree, at any depth, sorted by name (bytewise;
// equal names keep their order in the tree).
std::vector<RecipeFile> all();

// The file whose name is exactly `name` (no extension, path or case folding).
std::optional<RecipeFile> get(std::string_view name);

// The rule both apply to the embedded tree: walk it in tree order, keep the
// files whose extension is exactly "yaml" and whose path and contents are
// valid UTF-8, and sort them by name.
std::vector<RecipeFile> select(std::span<const EmbeddedFile> files);

}  // namespace nimbrel::core::recipes_data
