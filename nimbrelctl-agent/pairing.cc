/*
 * Draws pairing codes, exports a binding from the TLS connection, runs the key exchange and checks
 * that both ends hold the same key. The code and the ordered pair of ids feed the SPAKE2 side,
 * while the binding travels beside it, from Exchange through finish into Confirmation, and enters
 * only the MACs. A wrong code or a differing binding therefore shows up in Confirmation::verify,
 * not in finish. Failures come back as Result or Status values with the reason attached.
 */
#include "nimbrelctl-agent/pairing.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "nimbrelctl-core/sha256.h"

namespace nimbrel::agent::pairing {
namespace {

// The TLS library's queued errors, oldest first, or `fallback` when it
// queued none.
std::string tls_errors(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, so this loop
  // also leaves the queue drained.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<Binding> export_binding(ssl_st* connection) {
  constexpr std::string_view kContext = "exporting TLS keying material";
  if (connection == nullptr) return fail(Error("there is no TLS connection").context(std::string(kContext)));
  if (!SSL_is_init_finished(connection))
    return fail(Error("the TLS handshake has not finished").context(std::string(kContext)));
  // The binding is only as strong as the RFC 8446 exporter; earlier versions'
  // exporter can be made equal on both legs of a relay.
  if (SSL_version(connection) != TLS1_3_VERSION)
    return fail(Error(fmt::format("the connection uses {}, not TLSv1.3", SSL_get_version(connection)))
                    .context(std::string(kContext)));
  // The queue belongs to the thread and may hold errors from earlier TLS calls; without this they
  // would be reported as the cause of a failure here.
  ERR_clear_error();
  Binding out{};
  if (SSL_export_keying_material(connection, out.data(), out.size(), kBindingLabel.data(), kBindingLabel.size(),
                                 nullptr, 0, 0) != 1)
    return fail(Error(tls_errors("the TLS library refused to export keying material")).context(std::string(kContext)));
  return out;
}

}  // namespace

Result<std::uint8_t> os_random_byte() {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = getrandom(&byte, 1, 0);
    if (n == 1) return byte;
    // A signal before the pool was ready is not a failure of the source.
    if (n < 0 && errno == EINTR) continue;
    // errno means something only after a negative return, so a return of zero bytes gets its own
    // message.
    return fail(n < 0 ? Error::from_errno(errno) : Error("the random source gave no byte", ErrorKind::Io));
  }
}

Result<PairingCode> PairingCode::generate(const ByteSource& source) {
  core::SecretBytes digits(kDigits);
  for (std::size_t held = 0; held < kDigits;) {
    Result<std::uint8_t> byte = source();
    if (!byte) return fail(std::move(byte.error()).context("the OS must supply entropy"));
    // 250 is the largest multiple of ten a byte can hold; anything above it
    // would make 0 to 5 likelier than 6 to 9.
    if (*byte >= 250) continue;
    // A byte of 137 becomes '7'. `held` advances only here, so a discarded byte costs another draw
    // and leaves no gap.
    digits.data()[held++] = static_cast<std::uint8_t>('0' + *byte % 10);
    *byte = 0;
  }
  return PairingCode(std::move(digits));
}

std::string PairingCode::grouped() const {
  const std::string_view d = digits();
  // substr throws when its start lies past the end, so the split is capped at the length, although
  // generate yields eight digits.
  const std::size_t split = std::min<std::size_t>(4, d.size());
  std::string out;
  out.reserve(d.size() + 1);
  out.append(d.substr(0, split));
  out += ' ';
  out.append(d.substr(split));
  return out;
}

bool looks_like_code(std::string_view text) {
  // Compares with the ASCII range directly, so the locale has no influence.
  return text.size() == PairingCode::kDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Binding> binding_from_client(ssl_st* connection) { return export_binding(connection); }
Result<Binding> binding_from_server(ssl_st* connection) { return export_binding(connection); }

std::string exchange_identity(const NodeId& me, const NodeId& them) {
  // Each side passes its own id first, so without sorting the two strings would differ and the
  // derived keys would not match. For ids A < B, both (A, B) and (B, A) give "A:B".
  const bool me_first = me.bytes() <= them.bytes();
  const NodeId& first = me_first ? me : them;
  const NodeId& second = me_first ? them : me;
  return first.to_string() + ":" + second.to_string();
}

Mac confirmation_mac(const Confirmation& c, const NodeId& a, const NodeId& b) {
  // A Binding is 32 bytes, so the encoded length is 00 00 00 20; the cap only keeps the narrowing
  // cast in range.
  const auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(c.binding_.size(), std::numeric_limits<std::uint32_t>::max()));
  const std::uint8_t length_be[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Both machines must hash the same fields in the same order; changing either makes confirmation
  // fail between machines that differ.
  return core::Sha256()
      .update(kConfirmationLabel)
      .update(c.key_.bytes())
      .update(length_be)
      .update(c.binding_)
      .update(a.bytes())
      .update(b.bytes())
      .finish();
}

Mac Confirmation::mine() const { return confirmation_mac(*this, me_, them_); }

Status Confirmation::verify(std::span<const std::uint8_t> peer_mac) const {
  // Must come first: the comparison below reads 32 bytes from both buffers, whatever length the
  // peer sent.
  if (peer_mac.size() != Mac{}.size()) return fail(std::string(kConfirmationFailed), ErrorKind::InvalidInput);
  Mac expected = confirmation_mac(*this, them_, me_);
  const bool equal = sodium_memcmp(expected.data(), peer_mac.data(), expected.size()) == 0;
  // The expected value is the very MAC the peer has to prove it can compute, so it is wiped before
  // either return.
  sodium_memzero(expected.data(), expected.size());
  if (!equal) return fail(std::string(kConfirmationFailed), ErrorKind::InvalidInput);
  return {};
}

std::string Confirmation::verification_words() const {
  // Four digest bytes give eight hex digits: a digest starting 0a ff 03 9c reads "0aff-039c". The
  // separate label keeps this hash distinct from the confirmation MAC over the same key.
  const core::Digest digest = core::Sha256().update(kVerificationLabel).update(key_.bytes()).finish();
  return fmt::format("{:02x}{:02x}-{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

Exchange::Started Exchange::start(std::string_view code, const NodeId& me, const NodeId& them,
                                  const Binding& binding) {
  spake2::Side side = spake2::Side::start(code, exchange_identity(me, them));
  // Taken before the side is moved into the Exchange on the next line.
  spake2::Message message = side.message();
  return Started{Exchange(std::move(side), binding, me, them), message};
}

Exchange::Started Exchange::start_seeded(std::string_view code, const NodeId& me, const NodeId& them,
                                         const Binding& binding, spake2::Seed seed) {
  spake2::Side side = spake2::Side::start_seeded(code, exchange_identity(me, them), seed);
  spake2::Message message = side.message();
  return Started{Exchange(std::move(side), binding, me, them), message};
}

Result<Confirmation> Exchange::finish(std::span<const std::uint8_t> peer_message) {
  if (finished_) return fail("this pairing exchange is already finished");
  // Set before the message is looked at, so a malformed one spends the exchange too, and a peer
  // gets one attempt per start.
  finished_ = true;
  auto key = side_.finish(peer_message);
  if (!key)
    return fail(fmt::format("pairing message was malformed: {}", spake2::describe(key.error())),
                ErrorKind::InvalidInput);
  return Confirmation(std::move(*key), binding_, me_, them_);
}

}  // namespace nimbrel::agent::pairing
