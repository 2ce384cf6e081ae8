#pragma once
// Whether this machine's peer channel takes connections yet: the port the
// peer listener is bound to, 0 until it is. One value for the whole
// process, written once by the listener and read from any thread (a browser
// session minting a join code warns while it is 0), so it is a plain atomic
// shared by reference count, not a lock.
#include <atomic>
#include <cstdint>
#include <memory>

namespace nimbrel::agent::daemon {

using AcceptingPort = std::atomic<std::uint16_t>;

inline std::shared_ptr<AcceptingPort> not_accepting() { return std::make_shared<AcceptingPort>(0); }

}  // namespace nimbrel::agent::daemon
