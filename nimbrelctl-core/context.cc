/*
 * Resolves the directory from the borrowed environment on every call, caching nothing.
 */
#include "nimbrelctl-core/context.h"

#include "nimbrelctl-core/statedir.h"

namespace nimbrel::core {

Result<std::filesystem::path> Context::state_dir() const { return config_dir(env); }

}  // namespace nimbrel::core
