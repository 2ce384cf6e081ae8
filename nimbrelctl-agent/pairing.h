#pragma once
// The cryptographic core of pairing two machines. A person reads an
// eight-digit code off one machine and types it on the other; both run a
// SPAKE2 exchange keyed by the code inside a TLS 1.3 connection that neither
// trusts yet, confirm the derived key with MACs that also cover the TLS
// channel (so a relay terminating TLS on each side makes confirmation fail),
// and show a short verification code that the person compares.
//
// Calling order within one pairing: binding_from_client / _server once the
// handshake is done; Exchange::start; send its message; receive the peer's;
// Exchange::finish; send Confirmation::mine; Confirmation::verify the peer's
// MAC; verification_words.
//
// Everything here is computation over the caller's values; the only I/O is
// the entropy read and asking the TLS connection for keying material.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "nimbrelctl-agent/spake2.h"
#include "nimbrelctl-core/secret_bytes.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

struct ssl_st;

namespace nimbrel::agent::pairing {

using protocol::NodeId;

// The three labels of the pairing protocol. Every node must use the same
// bytes: they are part of the peer protocol from the first release on and
// never change, or machines of different releases could no longer pair.
//
// Exporter label for the channel binding (35 bytes). RFC 5705 reserves
// labels beginning with "EXPORTER" for uses like this one.
inline constexpr std::string_view kBindingLabel = "EXPORTER-nimbrelctl-pairing-binding";
// First bytes of every key-confirmation MAC (28 bytes).
inline constexpr std::string_view kConfirmationLabel = "nimbrelctl-pairing-key-proof";
// First bytes hashed into the verification code (24 bytes).
inline constexpr std::string_view kVerificationLabel = "nimbrelctl-pairing-words";
static_assert(kBindingLabel.size() == 35 && kConfirmationLabel.size() == 28 && kVerificationLabel.size() == 24);

// One byte of entropy per call, or why none could be had.
using ByteSource = std::function<Result<std::uint8_t>()>;

// The operating system's random source: one getrandom request of one byte.
Result<std::uint8_t> os_random_byte();

// An eight-digit code, wiped when dropped or replaced.
class PairingCode {
 public:
  static constexpr std::size_t kDigits = 8;

  // Draws single bytes from `source` until eight digits are held, discarding
  // 250 to 255 so that every digit is equally likely. A failed draw fails
  // the whole generation with "the OS must supply entropy" (over the
  // source's error); there is no fallback and no retry.
  static Result<PairingCode> generate(const ByteSource& source = os_random_byte);

  // The eight ASCII digits, as typed and as the exchange's password.
  std::string_view digits() const { return digits_.view(); }
  // "0123 4567": how the code is shown to a person.
  std::string grouped() const;

 private:
  explicit PairingCode(core::SecretBytes digits) : digits_(std::move(digits)) {}
  core::SecretBytes digits_;
};

// True exactly for eight bytes, each an ASCII digit. Nothing is trimmed and
// no separator or other digit character is accepted.
bool looks_like_code(std::string_view text);

// 32 bytes of the TLS 1.3 exporter under kBindingLabel, no context. Both ends
// of one connection get the same bytes. `connection` is the OpenSSL object of
// an established connection (asio::ssl::stream::native_handle()). Failures
// read "exporting TLS keying material" over the reason.
using Binding = std::array<std::uint8_t, 32>;
Result<Binding> binding_from_client(ssl_st* connection);
Result<Binding> binding_from_server(ssl_st* connection);

// The SPAKE2 identity both sides use: the smaller id's text, ":", the larger
// id's text (ids compare by their raw bytes; equal ids put `me` first).
std::string exchange_identity(const NodeId& me, const NodeId& them);

using Mac = std::array<std::uint8_t, 32>;

// "key confirmation failed: wrong code, or something is relaying this
// connection"
inline constexpr std::string_view kConfirmationFailed =
    "key confirmation failed: wrong code, or something is relaying this connection";

// The finished exchange: the shared key (wiped when dropped), the channel
// binding and both ids.
class Confirmation {
 public:
  // This side's MAC, to send.
  Mac mine() const;
  // Accepts the peer's MAC only if it is exactly 32 bytes and equal to what
  // the peer must have computed as its own; the comparison looks at every
  // byte. Anything else, an echo of our own MAC included, fails with
  // kConfirmationFailed. The Confirmation stays usable after a failure.
  Status verify(std::span<const std::uint8_t> peer_mac) const;
  // Nine characters, "xxxx-xxxx" in lowercase hexadecimal, derived from the
  // key alone: equal on both screens exactly when both hold the same key.
  std::string verification_words() const;

  // The shared key, for checks against other SPAKE2 implementations.
  std::span<const std::uint8_t> key() const { return key_.bytes(); }
  const Binding& binding() const { return binding_; }
  const NodeId& me() const { return me_; }
  const NodeId& them() const { return them_; }

 private:
  friend class Exchange;
  friend Mac confirmation_mac(const Confirmation& confirmation, const NodeId& a, const NodeId& b);
  Confirmation(core::SecretBytes key, const Binding& binding, const NodeId& me, const NodeId& them)
      : key_(std::move(key)), binding_(binding), me_(me), them_(them) {}

  core::SecretBytes key_;
  Binding binding_;
  NodeId me_;
  NodeId them_;
};

// SHA-256 over kConfirmationLabel, the key, the binding's length as 32-bit
// big-endian, the binding, then the raw ids a and b. mine() is (me, them);
// verify() expects (them, me), so a MAC sent back unchanged never passes.
Mac confirmation_mac(const Confirmation& confirmation, const NodeId& a, const NodeId& b);

// One side of the key exchange, from start until finish consumes it.
class Exchange {
 public:
  struct Started;

  // `code` is the password as typed (its bytes, unchanged); `them` is the
  // peer's id as the TLS handshake authenticated it.
  static Started start(std::string_view code, const NodeId& me, const NodeId& them, const Binding& binding);
  // The same with the secret scalar taken from `seed` (python3-spake2's
  // reading of its entropy), for fixed test vectors.
  static Started start_seeded(std::string_view code, const NodeId& me, const NodeId& them, const Binding& binding,
                              spake2::Seed seed);

  // Completes the exchange with the peer's 33-byte message. Refuses a wrong
  // length, a wrong side byte or a point that does not decode with "pairing
  // message was malformed: {}" (naming which). A wrong code is not detected
  // here: both sides get keys, different ones. The exchange is spent
  // afterwards, whatever the outcome.
  Result<Confirmation> finish(std::span<const std::uint8_t> peer_message);

 private:
  Exchange(spake2::Side side, const Binding& binding, const NodeId& me, const NodeId& them)
      : side_(std::move(side)), binding_(binding), me_(me), them_(them) {}

  spake2::Side side_;
  Binding binding_;
  NodeId me_;
  NodeId them_;
  bool finished_ = false;
};

struct Exchange::Started {
  Exchange exchange;
  spake2::Message message;  // this side's outbound message, to send
};

// What a finished pairing yields on either side. Nothing is pinned yet: the
// caller decides whether to trust it (at once, or after a person says yes).
struct PairingOutcome {
  // The peer's key exactly as it sent it, already checked against `peer`.
  std::string public_key;
  // The name from the peer's introduction, as received: pass it through
  // DisplayName before showing or storing it.
  std::string name;
  std::string verification;  // "xxxx-xxxx", shown on both machines
  NodeId peer;               // as authenticated by TLS

  bool operator==(const PairingOutcome&) const = default;
};

}  // namespace nimbrel::agent::pairing
