#include "nimbrelctl-protocol/fleet/node.h"

#include <array>
#include <cmath>

namespace nimbrel::protocol {
inline namespace fleet {
namespace {

// In declaration order of each enumeration.
constexpr std::array<std::string_view, 5> kPairingNames = {"discovered", "pairing", "paired", "unreachable",
                                                           "vouched"};
constexpr std::array<std::string_view, 7> kAlertNames = {"sm_clock_clamped", "thermal_throttle", "memory_pressure",
                                                         "disk_low",         "docker_unreachable", "peer_lost",
                                                         "restart_loop"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warning", "critical"};

}  // namespace

Metric Metric::from(std::optional<double> sample) {
  if (!sample || !std::isfinite(*sample)) return unsupported();
  return reading(*sample);
}

std::string_view wire_name(PairingState s) { return kPairingNames[static_cast<std::size_t>(s)]; }
std::string_view wire_name(AlertKind k) { return kAlertNames[static_cast<std::size_t>(k)]; }
std::string_view wire_name(Severity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

}  // namespace fleet
}  // namespace nimbrel::protocol
