#pragma once
// Turning what Asio and OpenSSL report about a peer link into the system's
// error values. A fatal TLS alert from the other side is named the way the
// rest of the system (and its users) read it: "received TLS alert
// HandshakeFailure", not OpenSSL's "sslv3 alert handshake failure", since a
// refusal of this node by the other machine often surfaces only as such an
// alert at the first frame read after a TLS 1.3 handshake.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::peer {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The alert's name in CamelCase (40 → "HandshakeFailure", 48 → "UnknownCa",
// 116 → "CertificateRequired"); "Unknown(N)" for a number no standard names.
std::string alert_name(std::uint8_t description);

// The alert description a peer sent, when `ec` is OpenSSL's report of a
// received fatal alert.
std::optional<std::uint8_t> received_alert(const error_code& ec);

// Any failure of a stream operation: "received TLS alert {Name}" for a
// received alert, the operating system's text and kind for a socket error
// ("Connection reset by peer (os error 104)"), OpenSSL's reason otherwise.
// End of stream is left to the caller, which knows what it was reading.
Error stream_error(const error_code& ec);

// Whether `ec` is the other side going away: a clean end of stream, or a
// TLS stream cut off without its closing alert.
bool is_end_of_stream(const error_code& ec);

// A failure to open a link (the connection, the TLS handshake) as
// stream_error gives it, but of the kind ErrorKind::TurnedAway when the
// other side took the connection and then reset or dropped it: a machine
// too busy for it, or refusing connections, before it looked at anything
// this side sent.
Error setup_error(const error_code& ec);

}  // namespace nimbrel::agent::peer
