#pragma once
// The macOS interface listing: `ifconfig -a` for the interfaces, their
// flags, state and IPv4 addresses, and `networksetup -listallhardwareports`
// for which of them are Wi-Fi.
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/fabric/fabric.h"
#include "nimbrelctl-core/io/process.h"

namespace nimbrel::agent::fabric {

namespace macos {

// Parses the two programs' output; unreadable lines are skipped, never
// fatal. The interfaces come out sorted by name, byte by byte.
std::vector<RawInterface> interfaces_from(std::string_view ifconfig, std::string_view networksetup);

}  // namespace macos

class MacFabric final : public FabricProvider {
 public:
  explicit MacFabric(const core::io::ProcessRunner& runner) : runner_(runner) {}
  Result<std::vector<RawInterface>> raw_interfaces() const override;

 private:
  const core::io::ProcessRunner& runner_;
};

}  // namespace nimbrel::agent::fabric
