/*
 * Translates Asio and OpenSSL error codes into the agent's Error values, trying the most specific
 * reading first. A code passes through stream_error, which asks received_alert whether it stands
 * for a TLS alert, then tests for an operating system error, an OpenSSL reason and a truncated
 * stream, and falls back to the code's own message. setup_error builds on that result and changes
 * at most its kind. Nothing is remembered between calls, so the answer depends on the code passed
 * in.
 */
#include "nimbrelctl-agent/peer/stream_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

namespace nimbrel::agent::peer {

namespace {

// The TLS alert registry's names, as the other machines' TLS stacks and the
// advice given to users spell them.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 34> kAlertNames{{
    {0, "CloseNotify"},
    {10, "UnexpectedMessage"},
    {20, "BadRecordMac"},
    {21, "DecryptionFailed"},
    {22, "RecordOverflow"},
    {30, "DecompressionFailure"},
    {40, "HandshakeFailure"},
    {41, "NoCertificate"},
    {42, "BadCertificate"},
    {43, "UnsupportedCertificate"},
    {44, "CertificateRevoked"},
    {45, "CertificateExpired"},
    {46, "CertificateUnknown"},
    {47, "IllegalParameter"},
    {48, "UnknownCa"},
    {49, "AccessDenied"},
    {50, "DecodeError"},
    {51, "DecryptError"},
    {60, "ExportRestriction"},
    {70, "ProtocolVersion"},
    {71, "InsufficientSecurity"},
    {80, "InternalError"},
    {86, "InappropriateFallback"},
    {90, "UserCanceled"},
    {100, "NoRenegotiation"},
    {109, "MissingExtension"},
    {110, "UnsupportedExtension"},
    {111, "CertificateUnobtainable"},
    {112, "UnrecognisedName"},
    {113, "BadCertificateStatusResponse"},
    {114, "BadCertificateHashValue"},
    {115, "UnknownPskIdentity"},
    {116, "CertificateRequired"},
    {120, "NoApplicationProtocol"},
}};

// Going through unsigned int first stops a negative value from being sign-extended where long has
// 64 bits, which would set high bits that are no part of the packed code.
unsigned long openssl_code(const error_code& ec) {
  return static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
}

}  // namespace

std::string alert_name(std::uint8_t description) {
  for (const auto& [number, name] : kAlertNames) {
    if (number == description) return std::string(name);
  }
  return fmt::format("Unknown({})", description);
}

std::optional<std::uint8_t> received_alert(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  unsigned long code = openssl_code(ec);
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return std::nullopt;
  // OpenSSL reports an alert from the peer as a reason code offset by
  // SSL_AD_REASON_OFFSET from the alert's number.
  int reason = ERR_GET_REASON(code);
  // Reason 1040, with the offset of 1000, gives alert 40, "HandshakeFailure". The upper bound
  // keeps the cast to one byte from wrapping a larger reason into some unrelated alert.
  if (reason < SSL_AD_REASON_OFFSET || reason > SSL_AD_REASON_OFFSET + 255) return std::nullopt;
  return static_cast<std::uint8_t>(reason - SSL_AD_REASON_OFFSET);
}

Error stream_error(const error_code& ec) {
  if (auto alert = received_alert(ec)) return Error(fmt::format("received TLS alert {}", alert_name(*alert)));
  if (ec.category() == asio::error::get_system_category()) return Error::from_errno(ec.value());
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(openssl_code(ec))) return Error(reason, ErrorKind::Io);
  }
  if (ec == asio::ssl::error::stream_truncated) return Error("connection closed without a TLS close_notify", ErrorKind::Io);
  return Error(ec.message(), ErrorKind::Io);
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error setup_error(const error_code& ec) {
  Error failure = stream_error(ec);
  // The message stays as stream_error worded it; only the kind is replaced, so callers can tell
  // these three socket errors from other failures without reading text.
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted || ec == asio::error::broken_pipe)
    return Error(failure.message(), ErrorKind::TurnedAway);
  return failure;
}

}  // namespace nimbrel::agent::peer
