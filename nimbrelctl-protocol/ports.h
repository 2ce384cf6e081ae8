#pragma once
// The agent's two well-known TCP ports. The website dials the browser port on
// loopback; other agents dial the peer port.
#include <cstdint>

namespace nimbrel::protocol {

inline constexpr std::uint16_t kBrowserPort = 34333;
inline constexpr std::uint16_t kPeerPort = 34334;

}  // namespace nimbrel::protocol
