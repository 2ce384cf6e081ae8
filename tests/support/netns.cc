#include "tests/support/netns.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

namespace nimbrel::testing {
namespace {

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "ip";
}

}  // namespace

std::optional<std::string> run_in_private_network(const std::function<void()>& body) {
  std::optional<std::string> why_not;
  // A network namespace belongs to a thread: unsharing on a thread of our
  // own leaves the test program's other threads where they were.
  std::thread runner([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why_not = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    // /proc/sys/net shows the namespace of the thread that opens it.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
    const std::string ip = ip_program();
    // Not every kernel has dummy interfaces; a veth pair whose other end
    // has no address and no IPv6 serves the same: what eth0 sends comes back
    // through multicast loopback and nowhere else.
    const std::vector<std::vector<std::string>> steps = {
        {ip, "link", "set", "lo", "up"},
        {ip, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
        {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/eth1/disable_ipv6"},
        {ip, "link", "set", "eth1", "up"},
        {ip, "link", "set", "eth0", "multicast", "on", "up"},
        {ip, "addr", "add", std::string(kPrivateIpv4) + "/24", "dev", "eth0"},
        {ip, "-6", "addr", "add", std::string(kPrivateIpv6) + "/64", "dev", "eth0", "nodad"},
    };
    for (const auto& step : steps) {
      Run r = run_program(step);
      if (r.status != 0) {
        why_not = "setting up the private network failed: " + r.err;
        return;
      }
    }
    body();
  });
  runner.join();
  return why_not;
}

}  // namespace nimbrel::testing
