/*
 * Both probes turn an IP literal into a socket address with one shared helper, open a fresh TCP
 * socket of that address family, connect and close it. One blocks and keeps the system's error;
 * the other connects without blocking, waits in poll and reduces every outcome to a bool.
 */
#include "nimbrelctl-core/io/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nimbrel::core::io {

namespace {

// The socket address of an IP literal and port; a length of 0 when the text
// is no literal.
socklen_t socket_address(std::string_view address, std::uint16_t port, sockaddr_storage& storage) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(address);
  // Zeroes the fields not set below, such as the IPv6 scope id.
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  return 0;
}

}  // namespace

Status connect_once(std::string_view address, std::uint16_t port) {
  sockaddr_storage storage;
  const socklen_t length = socket_address(address, port, storage);
  if (length == 0) return fail("could not resolve to any addresses", ErrorKind::InvalidInput);
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
  // Saved before close, which may overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) return fail(Error::from_errno(error));
  return Status{};
}

bool port_answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const socklen_t length = socket_address(address, port, storage);
  if (length == 0) return false;
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
  // EINPROGRESS means the handshake is still under way; any other error is already the answer.
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connect also wakes poll, so SO_ERROR must be 0 too; on a timeout poll gives 0.
    open = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

}  // namespace nimbrel::core::io
