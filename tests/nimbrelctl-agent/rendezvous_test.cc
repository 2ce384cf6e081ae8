/*
 * Tests how a node judges whether it can reach a rendezvous address: by comparing it with its own
 * subnets, and by trying a TCP connection. The subnet and message tests work on literal strings
 * and need no network. The probe tests use real loopback sockets from bind_loopback, whose ports
 * listen, refuse or, once their queue is full, stay silent. An accepted and a refused connection
 * both count as reached; only silence up to the limit, or an address that is no plain IP literal,
 * does not.
 */
#include "nimbrelctl-agent/rendezvous.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <memory>
#include <utility>
#include <vector>

#include "nimbrelctl-core/io/fd.h"

namespace nimbrel::agent::rendezvous {
namespace {

using protocol::LinkClass;
using protocol::NodeAddress;
using namespace std::chrono_literals;

// The defaults fill in what a row does not vary, so most rows give only address and prefix.
NodeAddress at(std::string addr, std::uint8_t prefix, LinkClass c = LinkClass::Ethernet, std::string iface = "eth0",
               std::optional<std::uint32_t> speed = std::nullopt) {
  return NodeAddress{std::move(iface), std::move(addr), prefix, c, speed, false};
}

TEST(SharesNetwork, ComparesTheTopBitsOfTwoIpv4Addresses) {
  struct Case {
    std::string a;
    int prefix;
    std::string b;
    bool shared;
  } cases[] = {
      {"10.0.0.5", 24, "10.0.0.200", true},  {"10.0.0.5", 24, "10.0.1.5", false},
      {"10.0.0.5", 16, "10.0.1.5", true},    {"10.0.0.5", 32, "10.0.0.5", true},
      {"10.0.0.5", 32, "10.0.0.6", false},   {"10.0.0.5", 31, "10.0.0.4", true},
      {"10.0.0.5", 1, "127.255.0.1", true},  {"10.0.0.5", 1, "128.0.0.1", false},
      {"10.0.0.5", 0, "10.0.0.5", false},    {"10.0.0.5", 33, "10.0.0.5", false},
      {"fd00::1", 64, "fd00::2", false},     {"10.0.0.5", 24, "::ffff:10.0.0.6", false},
      {"spark-1", 24, "10.0.0.6", false},    {"10.0.0.5", 24, "10.0.0", false},
      {"10.0.0.5", 24, "010.0.0.6", false},  {"10.0.0.5", 24, "10.0.0.256", false},
      {"10.0.0.5", 24, " 10.0.0.6", false},  {"10.0.0.5", 24, "10.0.0.6.", false},
      {"10.0.0.5", 24, "10.0.0.0006", false}, {"0.0.0.0", 8, "0.255.255.255", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shares_network(c.a, static_cast<std::uint8_t>(c.prefix), c.b), c.shared)
        << c.a << "/" << c.prefix << " vs " << c.b;
  }
}

TEST(OnLocalSubnet, AnyOwnIpv4AddressWithAPrefixDecides) {
  struct Case {
    const char* what;
    std::string addr;
    std::vector<NodeAddress> own;
    bool on;
  } cases[] = {
      {"the second own subnet", "192.168.1.7", {at("10.0.0.5", 24), at("192.168.1.20", 24, LinkClass::Wireless)}, true},
      {"an own address without prefix", "192.168.1.7", {at("192.168.1.20", 0)}, false},
      {"no own address", "192.168.1.7", {}, false},
      {"own prefix above 32 is skipped", "192.168.1.7", {at("192.168.1.20", 64), at("10.0.0.5", 8)}, false},
      {"an own IPv6 address is skipped", "192.168.1.7", {at("fd00::1", 64), at("192.168.0.1", 16)}, true},
      {"an IPv6 rendezvous address", "fd00::7", {at("fd00::1", 64)}, false},
      {"a host name", "head.local", {at("10.0.0.5", 8)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_local_subnet(c.addr, c.own), c.on) << c.what;
}

// The expected order follows the address and not the interface, hence en0, en1, en0. The repeated
// entry appears once, and the address with prefix 0 is left out, so a list holding only that one
// reads like an empty list.
TEST(Explain, ListsOwnSubnetsSortedOnce) {
  const std::vector<NodeAddress> own = {at("192.168.1.20", 24, LinkClass::Wireless, "en1"),
                                        at("10.0.0.5", 24, LinkClass::Ethernet, "en0"),
                                        at("10.0.0.5", 24, LinkClass::Ethernet, "en0"),
                                        at("fd00::5", 64, LinkClass::Ethernet, "en0"), at("172.16.0.5", 0)};
  EXPECT_EQ(explain("10.10.0.1", own),
            "this node cannot reach the rendezvous address 10.10.0.1. It is attached to 10.0.0.5/24 on en0, "
            "192.168.1.20/24 on en1, fd00::5/64 on en0. The head offered an address on a link this machine is not "
            "on -- a DGX Spark carries several point-to-point RoCE links, and only one of them reaches here.");
  const std::vector<NodeAddress> no_prefix = {at("172.16.0.5", 0)};
  EXPECT_EQ(explain("10.10.0.1", no_prefix),
            "this node cannot reach the rendezvous address 10.10.0.1, and reports no subnets of its own to compare "
            "it against");
  EXPECT_EQ(explain("10.10.0.1", {}), explain("10.10.0.1", no_prefix));
}

// ------------------------------------------------------------------ probe
// Every socket here lives on a loopback address.

using core::io::Fd;

// A TCP socket bound to a free loopback port; listening only when asked, so
// without it the port refuses connections while staying ours.
struct Bound {
  // Has to stay open until the last probe; once it is closed, the port could go to another
  // process.
  Fd fd;
  // In host byte order, as `answers` takes it.
  std::uint16_t port = 0;
};

// A backlog of -1 skips `listen`, while 0 still listens, with the shortest queue. Any failing step
// gives nullopt, which callers must check before using the port.
std::optional<Bound> bind_loopback(int family, int backlog = -1) {
  Bound b{Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (b.fd.get() < 0) return std::nullopt;
  // Large enough for either family. The zeroed port stays 0, which makes `bind` pick a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  if (::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (backlog >= 0 && ::listen(b.fd.get(), backlog) != 0) return std::nullopt;
  // Only after `bind` is the chosen port known, so it is read back here.
  if (::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  b.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return b;
}

TEST(Answers, AListenerAndAClosedPortAreBothReached) {
  auto listener = bind_loopback(AF_INET, 8);
  auto closed = bind_loopback(AF_INET);
  ASSERT_TRUE(listener && closed);
  EXPECT_TRUE(answers("127.0.0.1", listener->port));
  // Refused: the host is there, its port is not open yet.
  EXPECT_TRUE(answers("127.0.0.1", closed->port));
  // The class with its default limit has to agree with the free function.
  EXPECT_TRUE(TcpProbe().answers("127.0.0.1", closed->port));
}

TEST(Answers, OnlyIpLiteralsAreTried) {
  auto listener = bind_loopback(AF_INET, 8);
  ASSERT_TRUE(listener);
  // Each of these would reach the listener if it were looked up or read
  // loosely.
  for (const std::string& addr : std::vector<std::string>{"localhost", "127.0.0.1:" + std::to_string(listener->port), "127.1", "0177.0.0.1",
                           "[127.0.0.1]", " 127.0.0.1", std::string("127.0.0.1\0x", 11), ""}) {
    EXPECT_FALSE(answers(addr, listener->port)) << addr;
  }
}

TEST(Answers, AClosedIpv6LoopbackPortIsReached) {
  auto closed = bind_loopback(AF_INET6);
  if (!closed) GTEST_SKIP() << "this machine has no IPv6 loopback";
  EXPECT_TRUE(answers("::1", closed->port));
  // Brackets belong to the URL form of an IPv6 address, not to the literal itself.
  EXPECT_FALSE(answers("[::1]", closed->port));
}

TEST(Answers, ADroppedConnectionAttemptIsNotReachedAfterTheLimit) {
  // A listener that never accepts, with the smallest backlog: once its queue
  // is full the kernel drops further connection attempts without an answer.
  auto listener = bind_loopback(AF_INET, 0);
  ASSERT_TRUE(listener);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener->port);
  // Keeps the attempts open while the probe runs, so that the queue stays full.
  std::vector<Fd> fillers;
  bool full = false;
  // Each pass starts one more connection. The queue counts as full when `connect` is still pending
  // and `poll` then times out with 0; the bound of 16 ends the loop if that never happens.
  for (int i = 0; i < 16 && !full; ++i) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(c.get(), 0);
    const int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    pollfd p{c.get(), POLLOUT, 0};
    // The first attempt goes into the empty queue; give it time to finish.
    full = rc != 0 && ::poll(&p, 1, i == 0 ? 5000 : 300) == 0;
    // Silence on the very first attempt cannot come from a full queue, so it must not pass for
    // one.
    ASSERT_FALSE(full && i == 0) << "the listener never answered";
    fillers.push_back(std::move(c));
  }
  ASSERT_TRUE(full) << "the listener's queue never filled";

  const auto limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(TcpProbe(limit).answers("127.0.0.1", listener->port));
  // Shows that the probe waited its whole 300 ms and did not fail early. There is no upper bound,
  // since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
}

}  // namespace
}  // namespace nimbrel::agent::rendezvous
