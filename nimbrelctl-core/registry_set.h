#pragma once
// Where recipes come from and how a name the user types finds one. The
// built-in registry `nimbrel` (the compiled-in set) is always there and
// comes first; the remote registries follow in the order of
// `registries.yaml`. A compiled-in recipe wins over a remote one of the
// same name.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/remote_registries.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// A recipe reference as the user writes it.
struct RecipeRef {
  // `name`: looked for in every registry.
  struct Bare {
    std::string name;
    bool operator==(const Bare&) const = default;
  };
  // `@registry/name`; the name may hold further slashes.
  struct Qualified {
    std::string registry;
    std::string name;
    bool operator==(const Qualified&) const = default;
  };
  // Anything that looks like a file path; no registry resolves it.
  struct Path {
    std::string text;
    bool operator==(const Path&) const = default;
  };
  std::variant<Bare, Qualified, Path> form;

  // Never fails; names are neither trimmed nor case-folded.
  static RecipeRef parse(std::string_view text);
  bool operator==(const RecipeRef&) const = default;
};

// Why a reference gave no recipe; its message tells the user what exists.
struct ResolveError {
  struct NoSuchRegistry {
    std::string registry;
    std::vector<std::string> close;
  };
  struct NotFound {
    std::string name;
    std::string registry;
    std::vector<std::string> close;
  };
  struct NotFoundAnywhere {
    std::string name;
    std::vector<std::string> close;
  };
  struct Ambiguous {
    std::string name;
    std::vector<std::string> registries;  // two or more, in registry order
  };
  // The recipe exists but could not be read.
  struct Recipe {
    RecipeError error;
  };
  std::variant<NoSuchRegistry, NotFound, NotFoundAnywhere, Ambiguous, Recipe> error;

  std::string message() const;
  // As an Error; a recipe that failed to parse carries the YAML reader's
  // error as its cause, one whose file was not read the reason why. Its
  // chain, joined, is the message: each part is printed once.
  Error to_error() const;
};

// One line of a listing: a recipe and the registry that holds it.
struct ListedRecipe {
  std::string name;
  std::string registry;
  bool operator==(const ListedRecipe&) const = default;
};

// The registries a node resolves recipes in. Read-only once built, so one
// set may be shared between threads.
struct RegistrySet {
  std::vector<RemoteRegistry> remotes;  // in the order of registries.yaml

  // Every compiled-in recipe under "nimbrel" (sorted by name), then each
  // remote registry's recipes in set order. Names only; nothing is parsed.
  std::vector<ListedRecipe> list() const;

  // Every recipe file of `list`, in that order, read and parsed: the
  // recipe, or why it is none. Each remote clone's root is resolved once,
  // and each file read once, so the cost grows with the number of recipes
  // and no faster.
  std::vector<ReadRecipe> read_all() const;

  std::expected<Recipe, ResolveError> resolve(const RecipeRef& ref) const;
};

}  // namespace nimbrel::core
