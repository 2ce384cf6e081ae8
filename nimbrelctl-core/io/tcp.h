#pragma once
// Blocking TCP connections to IP literals, bounded in time: the one way this
// system dials without the event loop. `doctor` and `agent install` look
// for a listening agent, the rank service checks that a rendezvous address
// answers, and the launch statistics fetch an engine's metrics.
//
// Addresses are literals only (a dotted quad or an IPv6 text): a host name
// is never looked up, so no probe waits on a resolver.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nimbrelctl-core/io/fd.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::io::tcp {

// A port as written after an address or a flag: one to five decimal digits
// (no sign, no space) of at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// An IP literal and a port, ready for connect(2).
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// Nothing for a text that is not exactly an IPv4 or IPv6 literal (a name,
// a port suffix, an embedded NUL, "127.1").
std::optional<Endpoint> endpoint(std::string_view address, std::uint16_t port);

// One connection to `to`, given up after `limit`; the socket comes back
// blocking. Fails with the system's error ("Connection refused (os error
// 111)", its os_code set) or, when nobody answered in time, "timed out
// after <limit> ms" of kind TimedOut.
Result<Fd> connect(const Endpoint& to, std::chrono::milliseconds limit);

// One connection with no time limit but the system's own.
Result<Fd> connect(const Endpoint& to);

// "timed out after <limit> ms", of kind TimedOut: how a connection, or a
// read or write on one, says that its time ran out.
Error timed_out(std::chrono::milliseconds limit);

// Whether a failed connection still reached a host: a refusal or a reset is
// the answer of a machine that is there, with nothing listening yet.
bool reached_host(const Error& failure);

}  // namespace nimbrel::core::io::tcp

namespace nimbrel::core::io {

// True when a connection to `address` (an IP literal) on `port` is accepted
// within `limit`. Anything else (no literal, a refusal, no answer in time)
// is false. The connection is closed again at once; nothing is sent.
bool port_answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit);

// One connection with no time limit but the system's own, closed again at
// once: the system's error when it fails ("Connection refused (os error
// 111)"), or "could not resolve to any addresses" for an address that is no
// literal.
Status connect_once(std::string_view address, std::uint16_t port);

// The TCP probes commands make, behind an interface so that tests can say
// what listens without binding ports. Each call blocks for up to its limit.
class PortProbe {
 public:
  virtual ~PortProbe() = default;

  // See port_answers.
  virtual bool answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) const = 0;

  // See connect_once.
  virtual Status connect_once(std::string_view address, std::uint16_t port) const = 0;
};

// The operating system's network, through the functions above. Stateless: one value may be shared freely.
class TcpPortProbe final : public PortProbe {
 public:
  bool answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds limit) const override;
  Status connect_once(std::string_view address, std::uint16_t port) const override;
};

}  // namespace nimbrel::core::io
