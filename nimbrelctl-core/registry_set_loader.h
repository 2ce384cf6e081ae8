#pragma once
// The registries this node resolves recipes in: the compiled-in set plus the
// git registries recorded in `registries.yaml` in the state directory. Every
// command that looks a recipe up builds one; the agent builds one at start.
#include <filesystem>
#include <optional>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// Reads `registries.yaml` in `state_dir` once. No file gives a set with no
// remote registries, and nothing is created. Every registry reads its clone
// through `files`, which the set borrows: it must outlive the set. An entry
// whose clone is missing simply lists no recipes; one whose clone lies
// outside `cache_root` (the registry cache, or why this node has none) is
// refused, as `registry update` refuses it, so that no registry is read
// from where it would never be updated.
Result<RegistrySet> load_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir,
                                      const Result<std::filesystem::path>& cache_root);

// The same in the context's state directory and registry cache, through its
// file system.
Result<RegistrySet> load_registry_set(const Context& ctx);

// For those that list what can run: a registries file that cannot be used
// must not hide the compiled-in recipes too.
struct ListableRegistries {
  RegistrySet set;              // the built-in recipes alone when `problem` is set
  std::optional<Error> problem;  // why no remote registry is in the set
};
ListableRegistries load_listable_registry_set(const io::FileSystem& files, const std::filesystem::path& state_dir,
                                              const Result<std::filesystem::path>& cache_root);
ListableRegistries load_listable_registry_set(const Context& ctx);

}  // namespace nimbrel::core
