#pragma once
// SPAKE2 in its symmetric mode over the Ed25519 prime-order group: both
// sides blind with the same point S, so neither needs to know which side it
// is. The construction is fixed byte for byte so that every node, and
// Debian's python3-spake2 (SPAKE2_Symmetric with its default Ed25519
// parameters), derive the same key:
//
//   pw  = HKDF-SHA256(ikm = password, salt = empty, info = "SPAKE2 pw",
//         48 bytes), read big-endian, mod L
//   x   = 64 random bytes read big-endian, mod L
//   X*  = x·B + pw·S; the message is 0x53 followed by enc(X*)
//   K   = x·(Y* − pw·S), where Y* is the peer's point
//   key = SHA-256(SHA-256(password) ‖ SHA-256(identity) ‖ the two points
//         sorted as bytes ‖ enc(K))
//
// S is python3-spake2's "symmetric" element: HKDF("symmetric", info "SPAKE2
// arbitrary element", 48 bytes) read big-endian mod p as y, the first of y,
// y+1, … that decodes with an even x, multiplied by the cofactor 8.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "nimbrelctl-core/secret_bytes.h"

namespace nimbrel::agent::spake2 {

inline constexpr std::uint8_t kSymmetricSide = 0x53;  // "S"
inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kMessageSize = 1 + kPointSize;
inline constexpr std::size_t kSeedSize = 64;
inline constexpr std::size_t kKeySize = 32;

using Message = std::array<std::uint8_t, kMessageSize>;
using Seed = std::span<const std::uint8_t, kSeedSize>;

// Why a peer's message was refused.
enum class Refusal {
  WrongLength,     // not exactly 33 bytes
  WrongSide,       // first byte is not the symmetric marker
  CorruptMessage,  // the point does not decode to a group element, is our
                   // own point sent back, or cancels the password blinding
};
// "wrong length", "wrong side", "corrupt message".
std::string_view describe(Refusal refusal);

// One side of one exchange. Holds its secret scalar until finish, which
// consumes it whatever the outcome.
class Side {
 public:
  // A fresh secret from the operating system's random source.
  static Side start(std::string_view password, std::string_view identity);
  // The secret taken from `seed` (big-endian, mod L), the way python3-spake2
  // reads its entropy: for fixed test vectors and interoperability checks.
  static Side start_seeded(std::string_view password, std::string_view identity, Seed seed);

  const Message& message() const { return message_; }

  // The 32-byte shared key, or why the peer's message cannot be used. A
  // wrong password is not detected here: both sides just get different keys.
  // A second call is refused as a corrupt message, since the secret is gone.
  std::expected<core::SecretBytes, Refusal> finish(std::span<const std::uint8_t> peer_message);

 private:
  Side() = default;

  core::SecretBytes secret_;           // x, 32 bytes little-endian
  core::SecretBytes password_scalar_;  // pw, 32 bytes little-endian
  core::SecretBytes password_hash_;    // SHA-256(password)
  std::array<std::uint8_t, 32> identity_hash_{};
  Message message_{};
};

}  // namespace nimbrel::agent::spake2
