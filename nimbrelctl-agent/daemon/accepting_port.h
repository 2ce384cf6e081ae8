#pragma once
// Whether this agent's peer listener accepts connections: 0 until it is
// bound, then its port for the rest of the process. The browser sessions
// read it to warn that a join code minted now cannot be completed yet.
#include <atomic>
#include <cstdint>

namespace nimbrel::agent::daemon {

// Written once by the peer listener, read by any thread.
inline std::atomic<std::uint16_t> accepting_port{0};

}  // namespace nimbrel::agent::daemon
