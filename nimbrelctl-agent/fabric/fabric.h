#pragma once
// This machine's network interfaces, their link classes, and the addresses
// other machines could reach it at. Listing interfaces is per platform
// (FabricProvider); classifying them and choosing the addresses is not.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::fabric {

// The Linux ARP hardware type of a loopback interface.
inline constexpr std::uint32_t kHwTypeLoopback = 772;

// One network interface as a provider reports it.
struct RawInterface {
  std::string name;
  // In the system's order; each "address/prefix" or a bare address.
  std::vector<std::string> addresses;
  std::optional<std::uint32_t> speed_mbps;
  std::uint32_t hw_type = 0;  // Linux ARP numbering; 0 when unknown
  bool active = false;        // up and carrying traffic
  bool wireless = false;
  bool rdma = false;          // an RDMA device is bound to it

  bool operator==(const RawInterface&) const = default;
};

// The per-platform listing of interfaces.
class FabricProvider {
 public:
  virtual ~FabricProvider() = default;
  virtual Result<std::vector<RawInterface>> raw_interfaces() const = 0;
};

protocol::LinkClass classify(const RawInterface& iface);

// How much a link is worth for reaching a machine: higher is better.
int link_rank(protocol::LinkClass link_class);

struct Cidr {
  std::string addr;
  std::uint8_t prefix_len = 0;
};

// "10.0.0.5/24" into its address and prefix length; a missing or unreadable
// prefix length is 0. Neither part is checked as an IP address.
Cidr parse_cidr(std::string_view text);

// The addresses of the active interfaces that are neither virtual nor
// loopback, best link first (class, then speed, then interface name); the
// addresses of one interface keep their order.
std::vector<protocol::NodeAddress> reachable_addresses(const std::vector<RawInterface>& interfaces);

// This machine's addresses worth advertising, from the platform's provider
// (macOS asks `ifconfig` and `networksetup` through `runner`).
Result<std::vector<protocol::NodeAddress>> local_reachable_addresses(const core::io::ProcessRunner& runner);

}  // namespace nimbrel::agent::fabric
