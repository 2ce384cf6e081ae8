#pragma once
// The registries this node resolves recipes in: the compiled-in set plus the
// git registries recorded in `registries.yaml` in the state directory. Every
// command that looks a recipe up builds one; the agent builds one at start.
#include <filesystem>

#include "nimbrelctl-core/registry.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli {

// Reads `registries.yaml` in the state directory (`config_dir`) once; see
// load_registry_set_in.
Result<core::RegistrySet> load_registry_set();

// Reads `registries.yaml` in `state_dir` once. No file gives a set with no
// remote registries, and nothing is created. Every registry shares one
// file-system handle. Entries are taken as recorded: a missing clone simply
// lists no recipes.
Result<core::RegistrySet> load_registry_set_in(const std::filesystem::path& state_dir);

}  // namespace nimbrel::cli
