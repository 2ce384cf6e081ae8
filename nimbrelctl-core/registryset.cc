/*
 * Loads the recorded remote registries into a RegistrySet for the command line, from a given state
 * directory or from the one config_dir names.
 */
#include "nimbrelctl/registryset.h"

#include <memory>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl/statedir.h"

namespace nimbrel::cli {

Result<core::RegistrySet> load_registry_set_in(const std::filesystem::path& state_dir) {
  // Shared with each registry through with_fs, so the file system outlives this function without
  // the caller keeping it.
  auto files = std::make_shared<const core::io::StdFileSystem>();
  auto store = core::RemoteStore::load(*files, state_dir / "registries.yaml");
  if (!store) return fail(std::move(store.error()));
  core::RegistrySet set;
  set.remotes.reserve(store->registries.size());
  for (core::RemoteRegistry& r : store->registries) set.remotes.push_back(std::move(r).with_fs(files));
  return set;
}

Result<core::RegistrySet> load_registry_set() {
  auto state_dir = config_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  return load_registry_set_in(*state_dir);
}

}  // namespace nimbrel::cli
