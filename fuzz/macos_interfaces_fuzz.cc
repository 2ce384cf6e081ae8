// The macOS interface listing parses what `ifconfig -a` and `networksetup`
// print: it must never crash, and what it gives must stay well-formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-agent/fabric/macos.h"

using namespace nimbrel::agent::fabric;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the two texts, split at the first NUL byte.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t split = all.find('\0');
  std::string_view ifconfig = all.substr(0, split);
  std::string_view networksetup = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  auto interfaces = macos::interfaces_from(ifconfig, networksetup);
  for (size_t i = 1; i < interfaces.size(); ++i)
    if (interfaces[i - 1].name > interfaces[i].name) std::abort();
  for (const auto& iface : interfaces) {
    if (iface.speed_mbps || iface.rdma) std::abort();
    if (iface.hw_type != 0 && iface.hw_type != kHwTypeLoopback) std::abort();
    for (const auto& address : iface.addresses) {
      Cidr cidr = parse_cidr(address);
      if (cidr.prefix_len > 32) std::abort();
    }
  }
  (void)reachable_addresses(interfaces);
  return 0;
}
