/*
 * Turns what a user types into a parsed recipe, or into an error that suggests what would have
 * worked. RecipeRef::parse sorts the text by its shape alone, and RegistrySet::resolve looks the
 * result up, in the compiled-in recipes before the remote ones for a bare name. Files that are
 * found pass through from_parse, which wraps a parse failure as a ResolveError; misses get their
 * suggestions from closest over the names offerable lets through. Listing and reading all recipes
 * walk the registries in the same order, and neither changes the set.
 */
#include "nimbrelctl-core/registry_set.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "nimbrelctl-core/nearest.h"
#include "nimbrelctl-core/recipes_data.h"
#include "nimbrelctl-protocol/id.h"

namespace nimbrel::core {

// `@acme/db/main` becomes registry `acme` and name `db/main`, as only the first slash splits. A
// qualified form is tried first, so `@acme/x.yaml` is no path. With either half empty, as in
// `@acme/` or `@/x`, the slash makes it a path, while `@acme` alone is a bare name.
RecipeRef RecipeRef::parse(std::string_view text) {
  if (text.starts_with('@')) {
    std::string_view rest = text.substr(1);
    std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size())
      return {Qualified{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))}};
  }
  if (text.find('/') != std::string_view::npos || text.ends_with(".yaml") || text.ends_with(".yml"))
    return {Path{std::string(text)}};
  return {Bare{std::string(text)}};
}

std::string ResolveError::message() const {
  // One overload for each alternative of the variant: std::visit does not compile if an
  // alternative is added without one.
  struct {
    std::string operator()(const NoSuchRegistry& e) const {
      return fmt::format("no registry named `{}`{}", e.registry, did_you_mean(e.close));
    }
    std::string operator()(const NotFound& e) const {
      return fmt::format("no recipe named `{}` in registry `{}`{}", e.name, e.registry, did_you_mean(e.close));
    }
    std::string operator()(const NotFoundAnywhere& e) const {
      return fmt::format("no recipe named `{}`{}", e.name, did_you_mean(e.close));
    }
    std::string operator()(const Ambiguous& e) const {
      // Needs at least one registry for front(); resolve builds this error only with two or more
      // holders.
      return fmt::format("`{}` is ambiguous \u2014 it exists in {}. Qualify it, e.g. `@{}/{}`.", e.name,
                         fmt::join(e.registries, " and "), e.registries.front(), e.name);
    }
    // Inside ResolveError, `Recipe` is the nested error type and not the recipe itself.
    std::string operator()(const Recipe& e) const { return e.error.message(); }
  } text;
  return std::visit(text, error);
}

Error ResolveError::to_error() const {
  // A recipe that failed to load converts its own error, which keeps the cause; message() alone
  // would flatten it to text.
  if (const auto* bad = std::get_if<Recipe>(&error)) return bad->error.to_error();
  return Error(message(), ErrorKind::InvalidInput);
}

namespace {

using Resolved = std::expected<Recipe, ResolveError>;

Resolved from_parse(std::expected<Recipe, RecipeError> parsed) {
  if (!parsed) return std::unexpected(ResolveError{ResolveError::Recipe{std::move(parsed.error())}});
  return std::move(*parsed);
}

// Shared by resolve and read_all, so a compiled-in recipe is parsed with the same source path
// either way.
std::expected<Recipe, RecipeError> parse_builtin(const recipes_data::RecipeFile& file) {
  return Recipe::parse(file.name, file.contents, RecipeSource{RecipeSource::Builtin{std::string(file.path)}});
}

Resolved builtin(const recipes_data::RecipeFile& file) { return from_parse(parse_builtin(file)); }

// The names a suggestion may offer: each once, however many registries hold
// it, and only names the registry can load, so that typing the suggestion
// finds something. A remote file whose stem is no recipe id is listed but
// never loads.
std::vector<std::string> offerable(const std::vector<ListedRecipe>& listing) {
  std::vector<std::string> names;
  names.reserve(listing.size());
  // Holds views into the strings of `listing`, which outlives it and is not changed here.
  std::unordered_set<std::string_view> seen;
  seen.reserve(listing.size());
  for (const ListedRecipe& l : listing) {
    // Compiled-in names skip the id check, since they are looked up directly by name.
    if (l.registry != "nimbrel" && !protocol::RecipeId::parse(l.name)) continue;
    if (seen.insert(l.name).second) names.push_back(l.name);
  }
  return names;
}

std::vector<std::string> offerable(const RemoteRegistry& registry) {
  std::vector<ListedRecipe> listing;
  for (std::string& name : registry.recipe_names()) listing.push_back({std::move(name), registry.name});
  return offerable(listing);
}

// Keeps the first of equal names and the order. The search is linear for each name, which suits a
// short list of registry names but not a recipe listing.
std::vector<std::string> unique(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (std::string& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  return out;
}

// The compiled-in recipes as the listing starts.
std::vector<ListedRecipe> builtin_listing() {
  std::vector<ListedRecipe> out;
  for (const recipes_data::RecipeFile& file : recipes_data::all()) out.push_back({std::string(file.name), "nimbrel"});
  return out;
}

// A load from the one remote registry that should hold `name`.
Resolved from_remote(const RemoteRegistry& registry, const std::string& name) {
  // Two layers: an empty result means the registry has no such recipe and becomes NotFound, while
  // a file that is there but failed to load comes back as a Recipe error.
  if (auto loaded = registry.load(name)) return from_parse(std::move(*loaded));
  return std::unexpected(ResolveError{ResolveError::NotFound{name, registry.name, closest(name, offerable(registry))}});
}

}  // namespace

std::vector<ListedRecipe> RegistrySet::list() const {
  std::vector<ListedRecipe> out = builtin_listing();
  for (const RemoteRegistry& r : remotes) {
    for (std::string& name : r.recipe_names()) out.push_back({std::move(name), r.name});
  }
  return out;
}

// A recipe that fails to parse does not end the walk; its entry carries the error in place of the
// recipe.
std::vector<ReadRecipe> RegistrySet::read_all() const {
  std::vector<ReadRecipe> out;
  for (const recipes_data::RecipeFile& file : recipes_data::all())
    out.push_back({std::string(file.name), "nimbrel", parse_builtin(file)});
  for (const RemoteRegistry& r : remotes) {
    auto read = r.read_all();
    out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  return out;
}

// Each form of reference takes its own branch, and the bare name comes last, so std::get below
// cannot throw.
Resolved RegistrySet::resolve(const RecipeRef& ref) const {
  if (const auto* path = std::get_if<RecipeRef::Path>(&ref.form))
    return std::unexpected(ResolveError{ResolveError::NotFoundAnywhere{path->text, {}}});

  if (const auto* q = std::get_if<RecipeRef::Qualified>(&ref.form)) {
    // Tested before the remotes, so `@nimbrel/...` always means the compiled-in set, even if a
    // remote carries that name.
    if (q->registry == "nimbrel") {
      if (auto file = recipes_data::get(q->name)) return builtin(*file);
      return std::unexpected(
          ResolveError{ResolveError::NotFound{q->name, q->registry, closest(q->name, offerable(list()))}});
    }
    for (const RemoteRegistry& r : remotes) {
      // The first registry with the name answers, and a miss inside it is final: no other registry
      // is tried for a qualified name.
      if (r.name == q->registry) return from_remote(r, q->name);
    }
    std::vector<std::string> registries{"nimbrel"};
    for (const RemoteRegistry& r : remotes) registries.push_back(r.name);
    return std::unexpected(
        ResolveError{ResolveError::NoSuchRegistry{q->registry, closest(q->registry, unique(std::move(registries)))}});
  }

  const std::string& name = std::get<RecipeRef::Bare>(ref.form).name;
  // Returns before the remotes are read, so a compiled-in name is never ambiguous and costs no
  // directory listing.
  if (auto file = recipes_data::get(name)) return builtin(*file);
  // The whole listing is kept as it is read: a name found nowhere is
  // compared with all of it, and listing a large registry twice costs as
  // much as the comparing.
  std::vector<ListedRecipe> listing = builtin_listing();
  // Points into `remotes`, which stays unchanged for the whole call.
  std::vector<const RemoteRegistry*> holders;
  for (const RemoteRegistry& r : remotes) {
    for (std::string& listed : r.recipe_names()) {
      // The comparison has to come before the next line moves the string away.
      if (listed == name) holders.push_back(&r);
      listing.push_back({std::move(listed), r.name});
    }
  }
  if (holders.empty())
    return std::unexpected(ResolveError{ResolveError::NotFoundAnywhere{name, closest(name, offerable(listing))}});
  // With one holder the file is loaded only now; should it have vanished since the listing,
  // from_remote reports NotFound.
  if (holders.size() == 1) return from_remote(*holders.front(), name);
  // Filled in set order, so the message offers the earliest holder: for `db` in `acme` and `zeta`
  // it suggests `@acme/db`.
  std::vector<std::string> registries;
  for (const RemoteRegistry* r : holders) registries.push_back(r->name);
  return std::unexpected(ResolveError{ResolveError::Ambiguous{name, std::move(registries)}});
}

}  // namespace nimbrel::core
