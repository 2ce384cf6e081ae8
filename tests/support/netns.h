#pragma once
// A private network for tests of code that multicasts: nothing it sends can
// leave the test.
#include <functional>
#include <optional>
#include <string>

namespace nimbrel::testing {

// The address of the private network's interface.
inline constexpr const char* kPrivateIpv4 = "10.213.9.1";
inline constexpr const char* kPrivateIpv6 = "fd13:213:9::1";

// Runs `body` on a thread of its own inside a fresh, unnamed network
// namespace with `lo` up and one interface "eth0" (multicast on,
// kPrivateIpv4/24 and kPrivateIpv6/64, no duplicate-address detection),
// whose traffic goes nowhere but back to this namespace's own sockets.
// Threads, children and sockets that `body` creates stay inside; the
// namespace goes away with the last of them. Gives nothing when `body` ran,
// otherwise the reason it could not (not root, no namespaces), for a skip.
std::optional<std::string> run_in_private_network(const std::function<void()>& body);

}  // namespace nimbrel::testing
