#pragma once
// Remote registries: git repositories the user adds, recorded in
// `registries.yaml` in the state directory and cloned into the registry
// cache (`<cache base>/nimbrelctl/registries/<name>`). A registry supplies
// recipe data only; whether a recipe may run is the recipe model's decision,
// wherever the recipe came from.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// The directory inside a clone that holds the recipe files, unless the
// registry says otherwise: "recipes".
std::string default_subpath();

// The largest recipe file a registry may hold; far above any real recipe,
// and a bound on what reading one can cost.
inline constexpr std::size_t kMaxRecipeBytes = std::size_t{1} << 20;

// The largest registries file that is read: thousands of entries, and a
// bound on what a device or a huge file in its place can cost.
inline constexpr std::size_t kMaxRegistriesFileBytes = std::size_t{1} << 20;

// A recipe file as read: its name, its registry, and the recipe or why it
// is none.
struct ReadRecipe {
  std::string name;
  std::string registry;
  std::expected<Recipe, RecipeError> recipe;
};

// One git registry.
struct RemoteRegistry {
  std::string name;  // what a qualified reference `@name/recipe` names
  std::string url;   // the repository that was cloned
  std::string subpath = default_subpath();
  std::filesystem::path path;  // where the clone lives
  // How the clone's files are read; not part of the registries file. A
  // registry without one reads nothing.
  std::shared_ptr<const io::FileSystem> files;

  // The same registry reading through `handle` (a handle held before is
  // released).
  RemoteRegistry with_fs(std::shared_ptr<const io::FileSystem> handle) const&;
  RemoteRegistry with_fs(std::shared_ptr<const io::FileSystem> handle) &&;

  // The stems of the `.yaml` files directly in the recipe directory, in path
  // order. Nothing when the directory cannot be listed.
  std::vector<std::string> recipe_names() const;

  // Every file `recipe_names` lists, in that order, read and parsed under
  // its stem: the clone's root and the recipe directory are resolved once
  // for all of them, and each file is read once. A file that is listed but
  // not read (a link out of the clone, a loop, a dangling link, anything
  // `load` refuses to read) is RecipeError::Unreadable with the reason; a
  // stem that is no recipe id is read all the same, and the recipe then
  // says it cannot be launched.
  std::vector<ReadRecipe> read_all() const;

  // The recipe `name` ("model", or "family/model" for a file in a
  // subdirectory), parsed under that name. Nothing when there is no such
  // file or a piece of the name is not a valid recipe id (so no name can
  // climb out of the recipe directory). A file that is there but is not
  // read (a link out of the clone, a device or FIFO, larger than
  // kMaxRecipeBytes, or refused by the operating system) is
  // RecipeError::Unreadable with the reason.
  std::optional<std::expected<Recipe, RecipeError>> load(std::string_view name) const;

  // Reads one entry document (`name`, `url`, `subpath`, `path`) by the
  // rules of the registries file.
  static Result<RemoteRegistry> read_entry(std::string_view text);
};

// The registries file.
struct RemoteStore {
  std::vector<RemoteRegistry> registries;  // in file order

  // A file that does not exist is an empty store; one that cannot be
  // inspected or read (anything but a regular file of at most
  // kMaxRegistriesFileBytes is refused before it is read, so that a FIFO,
  // a device or a huge file fails at once), that the reader refuses, or that
  // holds an entry
  // whose name or subpath `add` would refuse (two entries of one name
  // included), is an error that names the file and the entry. No entry
  // gets a file-system handle.
  static Result<RemoteStore> load(const io::FileSystem& files, const std::filesystem::path& path);
  // Reads the text of a registries file.
  static Result<RemoteStore> parse(std::string_view text);

  // The whole store as YAML text, every text quoted by the YAML writer.
  Result<std::string> to_yaml() const;
  // Writes the whole store with one atomic replace, owner-only (a URL may
  // hold a password), creating the missing folders above it.
  Status save(const io::FileSystem& files, const std::filesystem::path& path) const;

  // Appends `entry` (nothing is saved). Refused: a name that is not one safe
  // path component (the recipe-id rules), a URL whose credentials cannot be
  // told apart (url_problem), a subpath that is absolute or holds "..", a
  // reserved name ("builtin", "nimbrel"), a name already configured. The name becomes a directory of the registry cache, so it
  // is checked before anything is cloned.
  Status add(RemoteRegistry entry);

  // Drops every entry named exactly `name`; true when one was dropped.
  bool remove(std::string_view name);

  // Accepts `clone` only when it lies inside `cache_root`, both as written
  // and once symbolic links are followed, so that `registry update` never
  // runs `git reset --hard` anywhere else.
  static Status guard_cache_path(const std::filesystem::path& cache_root, const std::filesystem::path& clone);
  // The same rules, for whoever words its own refusal: the path that puts
  // `clone` outside `cache_root` (as written, or its real path), if one
  // does. A clone that does not exist yet is inside when its path is.
  static Result<std::optional<std::filesystem::path>> outside_cache(const std::filesystem::path& cache_root,
                                                                    const std::filesystem::path& clone);
};

// `git` with `args`, and with git's automatic housekeeping off. A fetch
// would otherwise start `gc --auto`, which detaches and works on in the
// clone after the command, and the registry cache's lock, are gone: no git
// of this program's outlives the command that ran it. Every git the
// registry commands run is made here.
std::vector<std::string> git_command(std::vector<std::string> args);

// git clone --no-local --depth 1 -- <url> <destination>, through
// git_command. --no-local makes a repository given as a path a shallow
// clone like any other, instead of git's warning that it ignores --depth.
std::vector<std::string> git_clone_argv(std::string_view url, const std::filesystem::path& destination);

// The fetch and the hard reset that refresh a clone, to run in order,
// through git_command. The explicit --git-dir keeps git from using a
// repository above the clone.
std::array<std::vector<std::string>, 2> git_update_argv(const std::filesystem::path& clone);

}  // namespace nimbrel::core
