#pragma once
// `registry list|add|remove|update`: the git registries this node takes
// recipes from besides the compiled-in ones. A registry supplies recipe data
// only; nothing in a clone is ever executed. `add`, `remove` and `update`
// hold the registry cache's lock (core/registry_cache.h) from before they
// read the registries file until they are done, and refuse to start while
// another holds it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/remote_registries.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// The store of `registries.yaml` in the state directory, and that file's
// path (to save to).
Result<std::pair<core::RemoteStore, std::filesystem::path>> open_remote_store(const core::Context& ctx);

// A repository URL as compared for reuse: trimmed, without trailing "/" and
// ".git" endings.
std::string normalize_git_url(std::string_view url);

std::string registry_list_text(const core::RemoteStore& store);

Status registry_list(const core::Context& ctx);
Status registry_add(const core::Context& ctx, const RegistryAddArgs& args);
Status registry_remove(const core::Context& ctx, const RegistryRemoveArgs& args);
Status registry_update(const core::Context& ctx, const RegistryUpdateArgs& args);

}  // namespace nimbrel::cli
