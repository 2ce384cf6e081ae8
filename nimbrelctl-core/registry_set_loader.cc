#include "nimbrelctl-core/registry_set_loader.h"

#include <memory>

namespace nimbrel::core {

Result<RegistrySet> load_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir) {
  auto store = RemoteStore::load(files, state_dir / "registries.yaml");
  if (!store) return fail(std::move(store.error()));
  // The registries share the caller's file system without owning it.
  const std::shared_ptr<const io::FileSystem> borrowed(std::shared_ptr<const void>(), &files);
  RegistrySet set;
  set.remotes.reserve(store->registries.size());
  for (RemoteRegistry& r : store->registries) set.remotes.push_back(std::move(r).with_fs(borrowed));
  return set;
}

Result<RegistrySet> load_registry_set(const Context& ctx) {
  auto state_dir = ctx.state_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  return load_registry_set(ctx.files, *state_dir);
}

namespace {

ListableRegistries listable(Result<RegistrySet> loaded) {
  if (!loaded) return {RegistrySet{}, std::move(loaded.error())};
  return {std::move(*loaded), std::nullopt};
}

}  // namespace

ListableRegistries load_listable_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir) {
  return listable(load_registry_set(files, state_dir));
}

ListableRegistries load_listable_registry_set(const Context& ctx) { return listable(load_registry_set(ctx)); }

}  // namespace nimbrel::core
