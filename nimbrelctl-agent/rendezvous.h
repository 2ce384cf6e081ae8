#pragma once
// Whether this node can reach a cluster's rendezvous address, and whether
// an address lies on one of its own subnets. The subnet tests are pure
// arithmetic and come first; only when they cannot decide is a connection
// tried. None of these fails: bad input is a false or empty answer.
//
// Subnets are an IPv4 notion here: an address takes part only when it is a
// dotted quad, a prefix length only when it is from 1 to 32.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::rendezvous {

// How long a probe waits for a connection to be answered.
inline constexpr std::chrono::milliseconds kProbeLimit{2000};

// Whether `addr` and `other` agree in their top `prefix_len` bits.
bool shares_network(std::string_view addr, std::uint8_t prefix_len, std::string_view other);

// Whether `addr` lies on the subnet of any of our own addresses.
bool on_local_subnet(std::string_view addr, std::span<const protocol::NodeAddress> own);

// Whether something at the IP address `addr` answers a TCP connection on
// `port` within `limit`. A refusal or reset counts: the host was reached,
// and before a rendezvous port opens a refusal is the normal answer. A
// time-out or any other failure does not. A host name is false without
// being looked up. Blocks the calling thread for up to `limit`; only tests
// shorten it.
bool answers(std::string_view addr, std::uint16_t port, std::chrono::milliseconds limit = kProbeLimit);

// Why this node cannot reach `rendezvous_addr`, naming the subnets it is on.
std::string explain(std::string_view rendezvous_addr, std::span<const protocol::NodeAddress> own);

// The reachability check the rank service makes before it reserves the node.
class Reachability {
 public:
  virtual ~Reachability() = default;
  // Blocks: see rendezvous::answers.
  virtual bool answers(std::string_view addr, std::uint16_t port) const = 0;
};

// The real probe: one TCP connection attempt. Stateless besides its limit.
class TcpProbe final : public Reachability {
 public:
  explicit TcpProbe(std::chrono::milliseconds limit = kProbeLimit) : limit_(limit) {}
  bool answers(std::string_view addr, std::uint16_t port) const override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace nimbrel::agent::rendezvous
