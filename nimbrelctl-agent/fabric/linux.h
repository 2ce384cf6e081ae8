#pragma once
// The Linux interface listing: addresses from getifaddrs, link facts from
// /sys/class/net, RDMA devices from /sys/class/infiniband.
#include <filesystem>
#include <map>
#include <string>

#include "nimbrelctl-agent/fabric/fabric.h"

namespace nimbrel::agent::fabric {

namespace on_linux {

// Interface name to RDMA device name, read from `root`'s
// <device>/device/net/<interface> entries. What cannot be listed is left
// out; a machine without RDMA gives an empty map.
std::map<std::string, std::string> rdma_devices_by_interface(
    const std::filesystem::path& root = "/sys/class/infiniband");

}  // namespace on_linux

class LinuxFabric final : public FabricProvider {
 public:
  explicit LinuxFabric(std::filesystem::path sys_class = "/sys/class") : sys_class_(std::move(sys_class)) {}
  Result<std::vector<RawInterface>> raw_interfaces() const override;

 private:
  std::filesystem::path sys_class_;
};

}  // namespace nimbrel::agent::fabric
