/*
 * Builds a RegistrySet from `registries.yaml`, refusing it whole if one clone lies outside the
 * registry cache. The store is loaded, checked, and only then are its registries moved into the
 * set, each bound to the caller's file system. The listable variants run the same load but turn a
 * failure into an empty set plus the error, so compiled-in recipes can still be shown.
 */
#include "nimbrelctl-core/registry_set_loader.h"

#include <memory>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/registry_cache.h"

namespace nimbrel::core {

namespace {

// A registry whose clone lies outside the registry cache: a hand-edited
// `path`, or a link in the cache that leads elsewhere.
Status held_to_the_cache(const std::filesystem::path& file, const RemoteStore& store,
                         const Result<std::filesystem::path>& cache_root) {
  for (const RemoteRegistry& r : store.registries) {
    // Looked at inside the loop on purpose: a node without a cache directory fails only when a
    // remote registry is recorded.
    if (!cache_root) return fail(cache_root.error());
    // Gives an error when the place cannot be determined, a path when the clone is outside, and
    // nothing when it is inside.
    auto outside = RemoteStore::outside_cache(*cache_root, r.path);
    if (!outside) return fail(std::move(outside.error()));
    if (*outside)
      return fail(fmt::format("{}: the clone of registry `{}` is at {}, outside the registry cache at {}, where "
                              "`nimbrelctl registry update` would never update it; edit that entry's `path`, or "
                              "remove the entry with `nimbrelctl registry remove {}` and add the registry again",
                              io::display(file), r.name, io::display(**outside), io::display(*cache_root), r.name),
                  ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace

Result<RegistrySet> load_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir,
                                      const Result<std::filesystem::path>& cache_root) {
  const std::filesystem::path file = state_dir / "registries.yaml";
  auto store = RemoteStore::load(files, file);
  if (!store) return fail(std::move(store.error()));
  if (Status held = held_to_the_cache(file, *store, cache_root); !held) return fail(std::move(held.error()));
  // The registries share the caller's file system without owning it.
  const std::shared_ptr<const io::FileSystem> borrowed(std::shared_ptr<const void>(), &files);
  RegistrySet set;
  set.remotes.reserve(store->registries.size());
  // Each registry is moved out of the store and given the non-owning pointer, so `store` must not
  // be read after this loop.
  for (RemoteRegistry& r : store->registries) set.remotes.push_back(std::move(r).with_fs(borrowed));
  return set;
}

Result<RegistrySet> load_registry_set(const Context& ctx) {
  auto state_dir = ctx.state_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  // The cache root is passed on unopened, error included, so that held_to_the_cache decides
  // whether it matters.
  return load_registry_set(ctx.files, *state_dir, registry_cache_root(ctx.env));
}

namespace {

ListableRegistries listable(Result<RegistrySet> loaded) {
  // The default set has no remotes, yet still lists and resolves the compiled-in recipes.
  if (!loaded) return {RegistrySet{}, std::move(loaded.error())};
  return {std::move(*loaded), std::nullopt};
}

}  // namespace

ListableRegistries load_listable_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir,
                                              const Result<std::filesystem::path>& cache_root) {
  return listable(load_registry_set(files, state_dir, cache_root));
}

ListableRegistries load_listable_registry_set(const Context& ctx) { return listable(load_registry_set(ctx)); }

}  // namespace nimbrel::core
