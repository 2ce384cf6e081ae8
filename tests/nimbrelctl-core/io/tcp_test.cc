/*
 * Dials real loopback sockets, first while a Listener holds the port and again once it has closed
 * it, so that success and refusal are both seen on one port number. A Listener whose setup fails
 * does not throw but keeps port 0, so a test has to check the port before it dials.
 */
#include "nimbrelctl-core/io/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrel::core::io {
namespace {

using namespace std::chrono_literals;

// A listening socket on an ephemeral loopback port; closed with the object.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed storage leaves the port field at 0, which asks the kernel to choose a free port;
    // getsockname then reads the choice back.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
      close();
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Tests close early and the destructor closes again; without this reset the second call could
    // close an unrelated descriptor that had reused the number.
    fd = -1;
  }
};

TEST(PortAnswers, AListeningPortAnswersAndAClosedOneDoesNot) {
  Listener v4(AF_INET);
  ASSERT_NE(v4.port, 0);
  EXPECT_TRUE(port_answers("127.0.0.1", v4.port, 300ms));
  const std::uint16_t port = v4.port;
  v4.close();
  EXPECT_FALSE(port_answers("127.0.0.1", port, 300ms));

  Listener v6(AF_INET6);
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(port_answers("::1", v6.port, 300ms));
}

TEST(PortAnswers, AnAddressThatIsNoLiteralIsNotDialled) {
  Listener v4(AF_INET);
  ASSERT_NE(v4.port, 0);
  using namespace std::string_view_literals;
  for (std::string_view address : {"localhost"sv, ""sv, "127.0.0.1:80"sv, "127.1"sv, "127.0.0.1\0x"sv, "01.2.3.4"sv})
    EXPECT_FALSE(port_answers(address, v4.port, 300ms)) << address;
}

// A refusal is the system's own error, and it still says a host was there.
TEST(TcpConnect, ARefusalCarriesTheSystemsErrorAndReachedAHost) {
  Listener v4(AF_INET);
  ASSERT_NE(v4.port, 0);
  const auto to = tcp::endpoint("127.0.0.1", v4.port);
  ASSERT_TRUE(to);
  auto open = tcp::connect(*to, 300ms);
  ASSERT_TRUE(open) << open.error().joined();
  EXPECT_TRUE(*open);
  v4.close();
  // 111 is ECONNREFUSED on Linux, so the expected text is specific to that platform.
  auto refused = [](const Result<Fd>& r) {
    return !r && r.error().message() == "Connection refused (os error 111)" && tcp::reached_host(r.error());
  };
  EXPECT_TRUE(refused(tcp::connect(*to, 300ms)));
  EXPECT_TRUE(refused(tcp::connect(*to)));
  EXPECT_EQ(connect_once("localhost", v4.port).error().message(), "could not resolve to any addresses");
}

}  // namespace
}  // namespace nimbrel::core::io
