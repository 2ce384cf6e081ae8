/*
 * Turns a textual IP literal and port into a socket address, dials it over TCP, and reports either
 * an open descriptor or the reason for failure. The timed connect starts a non-blocking attempt,
 * waits in finish_connect against one fixed deadline, then makes the socket blocking again; the
 * untimed one leaves the wait to the system. The probes at the end resolve the address first, so a
 * bad literal opens no socket. No state is kept between calls.
 */
#include "nimbrelctl-core/io/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace nimbrel::core::io::tcp {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length cap also rules out overflow: five digits give at most 99999, which fits before the
  // range test. Leading zeros count towards it, so "00080" is 80 but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Endpoint> endpoint(std::string_view address, std::uint16_t port) {
  // inet_pton wants a terminated text, and an embedded NUL must not shorten
  // what is tested.
  if (address.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(address);
  Endpoint out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
    return out;
  }
  // The IPv4 attempt shares these bytes, so they are zeroed again to keep leftovers out of IPv6
  // fields such as the flow label.
  out.storage = {};
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
    return out;
  }
  return std::nullopt;
}

Error timed_out(std::chrono::milliseconds limit) {
  return Error(fmt::format("timed out after {} ms", limit.count()), ErrorKind::TimedOut);
}

namespace {

// Waits for a connection in progress on `fd` to finish, within `deadline`,
// across interruptions.
Status finish_connect(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(timed_out(limit));
    pollfd p{fd, POLLOUT, 0};
    // The cap keeps the count within poll's int; a 150 s limit is waited out as 60, 60 and 30 s.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::from_errno(errno));
    if (ready == 0) continue;  // the deadline is checked at the top
    // Writable only means the attempt has ended, well or badly; SO_ERROR holds the outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(Error::from_errno(errno));
    if (error != 0) return fail(Error::from_errno(error));
    return {};
  }
}

}  // namespace

Result<Fd> connect(const Endpoint& to, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    // After EINTR the attempt carries on in the background, so it is awaited like EINPROGRESS; a
    // second connect call would fail with EALREADY.
    if (errno != EINPROGRESS && errno != EINTR) return fail(Error::from_errno(errno));
    if (auto done = finish_connect(fd.get(), deadline, limit); !done) return fail(std::move(done.error()));
  }
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(Error::from_errno(errno));
  return fd;
}

Result<Fd> connect(const Endpoint& to) {
  Fd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0)
    return fail(Error::from_errno(errno));
  return fd;
}

bool reached_host(const Error& failure) {
  return failure.os_code() == ECONNREFUSED || failure.os_code() == ECONNRESET;
}

}  // namespace nimbrel::core::io::tcp

namespace nimbrel::core::io {

bool port_answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto to = tcp::endpoint(address, port);
  return to && tcp::connect(*to, limit).has_value();
}

Status connect_once(std::string_view address, std::uint16_t port) {
  const auto to = tcp::endpoint(address, port);
  if (!to) return fail("could not resolve to any addresses", ErrorKind::InvalidInput);
  auto connected = tcp::connect(*to);
  if (!connected) return fail(std::move(connected.error()));
  return {};
}

bool TcpPortProbe::answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) const {
  return port_answers(address, port, limit);
}

Status TcpPortProbe::connect_once(std::string_view address, std::uint16_t port) const {
  // The qualifier is needed: a bare connect_once would name this method and recurse forever.
  return io::connect_once(address, port);
}

}  // namespace nimbrel::core::io
