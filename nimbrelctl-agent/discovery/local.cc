/*
 * Supplies the two labels this node shows to others: a host name looked up through the given
 * environment, and an operating-system name fixed when compiling.
 */
#include "nimbrelctl-agent/discovery/local.h"

#include "nimbrelctl-core/platform.h"

namespace nimbrel::agent::discovery {

protocol::DisplayName local_display_name(const core::Environment& env) {
  return protocol::DisplayName(core::platform::hostname_or(env, "nimbrel-node"));
}

std::string_view local_os() {
#if defined(__APPLE__)
  return "macOS";
#elif defined(__linux__)
  return "Linux";
#elif defined(_WIN32)
  return "Windows";
#else
  return "unknown";
#endif
}

}  // namespace nimbrel::agent::discovery
