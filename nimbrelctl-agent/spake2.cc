#include "nimbrelctl-agent/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "nimbrelctl-core/sha256.h"

namespace nimbrel::agent::spake2 {
namespace {

using Point = std::array<std::uint8_t, kPointSize>;

// python3-spake2's symmetric blinding element; see the header for how it is
// derived. Changing it changes every key, so it is fixed here rather than
// recomputed.
constexpr Point kS = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                      0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                      0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// The neutral element, (0, 1).
constexpr Point kIdentity = {0x01};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA256 with an empty salt, which RFC 5869 defines as 32 zero bytes;
// HMAC pads a shorter key with zeros anyway, so the two agree.
core::SecretBytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info, std::size_t length) {
  core::Digest prk = core::hmac_sha256({}, ikm);
  core::SecretBytes out(length);
  core::SecretBytes block(core::Digest{}.size() + info.size() + 1);
  std::size_t written = 0;
  core::Digest previous{};
  for (std::uint8_t counter = 1; written < length; ++counter) {
    // T(n) = HMAC(PRK, T(n-1) ‖ info ‖ n), T(0) empty.
    std::size_t used = 0;
    if (counter > 1) {
      std::memcpy(block.data(), previous.data(), previous.size());
      used = previous.size();
    }
    std::memcpy(block.data() + used, info.data(), info.size());
    used += info.size();
    block.data()[used++] = counter;
    previous = core::hmac_sha256(prk, block.bytes().first(used));
    const std::size_t take = std::min(previous.size(), length - written);
    std::memcpy(out.data() + written, previous.data(), take);
    written += take;
  }
  sodium_memzero(previous.data(), previous.size());
  sodium_memzero(prk.data(), prk.size());
  return out;
}

// A big-endian number of up to 64 bytes, reduced mod L, as libsodium's
// 32-byte little-endian scalar.
core::SecretBytes scalar_from_big_endian(std::span<const std::uint8_t> bytes) {
  core::SecretBytes wide(crypto_core_ed25519_NONREDUCEDSCALARBYTES);
  std::reverse_copy(bytes.begin(), bytes.end(), wide.data());
  core::SecretBytes scalar(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  return scalar;
}

// libsodium refuses a product that is the neutral element (a zero scalar);
// the arithmetic itself is well defined there, and python3-spake2 carries on
// with it, so the neutral element is what comes out.
Point multiply(const core::SecretBytes& scalar, const Point& point) {
  Point out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0) out = kIdentity;
  return out;
}

Point multiply_base(const core::SecretBytes& scalar) {
  Point out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0) out = kIdentity;
  return out;
}

Point add(const Point& a, const Point& b) {
  Point out;
  // Both inputs are our own products of valid points, so this cannot fail.
  if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) throw std::bad_alloc();
  return out;
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::bad_alloc();
}

}  // namespace

std::string_view describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::WrongLength: return "wrong length";
    case Refusal::WrongSide: return "wrong side";
    case Refusal::CorruptMessage: return "corrupt message";
  }
  return "corrupt message";
}

Side Side::start(std::string_view password, std::string_view identity) {
  ensure_sodium();
  core::SecretBytes seed(kSeedSize);
  randombytes_buf(seed.data(), seed.size());
  return start_seeded(password, identity, Seed(seed.data(), kSeedSize));
}

Side Side::start_seeded(std::string_view password, std::string_view identity, Seed seed) {
  ensure_sodium();
  Side side;
  side.secret_ = scalar_from_big_endian(seed);
  {
    core::SecretBytes expanded = hkdf_sha256(as_bytes(password), "SPAKE2 pw", 32 + 16);
    side.password_scalar_ = scalar_from_big_endian(expanded.bytes());
  }
  const core::Digest pw_hash = core::Sha256::of(password);
  side.password_hash_ = core::SecretBytes(std::span<const std::uint8_t>(pw_hash));
  side.identity_hash_ = core::Sha256::of(identity);

  const Point blinded = add(multiply_base(side.secret_), multiply(side.password_scalar_, kS));
  side.message_[0] = kSymmetricSide;
  std::copy(blinded.begin(), blinded.end(), side.message_.begin() + 1);
  return side;
}

std::expected<core::SecretBytes, Refusal> Side::finish(std::span<const std::uint8_t> peer_message) {
  // Whatever happens, the secret is used at most once.
  const core::SecretBytes secret = std::move(secret_);
  const core::SecretBytes password_scalar = std::move(password_scalar_);
  const core::SecretBytes password_hash = std::move(password_hash_);

  if (peer_message.size() != kMessageSize) return std::unexpected(Refusal::WrongLength);
  if (peer_message[0] != kSymmetricSide) return std::unexpected(Refusal::WrongSide);
  if (secret.empty()) return std::unexpected(Refusal::CorruptMessage);

  Point theirs;
  std::copy(peer_message.begin() + 1, peer_message.end(), theirs.begin());
  // Only canonical encodings of points of the prime-order subgroup, never a
  // low-order point that would force a predictable result.
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return std::unexpected(Refusal::CorruptMessage);
  // Our own message sent back would make both "sides" the same party.
  const std::span<const std::uint8_t> ours = std::span(message_).subspan(1);
  if (std::equal(ours.begin(), ours.end(), theirs.begin())) return std::unexpected(Refusal::CorruptMessage);

  Point unblinded;
  const Point mask = multiply(password_scalar, kS);
  if (crypto_core_ed25519_sub(unblinded.data(), theirs.data(), mask.data()) != 0)
    return std::unexpected(Refusal::CorruptMessage);
  // A message of exactly pw·S carries nothing of the peer's own secret; no
  // honest peer sends one.
  if (unblinded == kIdentity) return std::unexpected(Refusal::CorruptMessage);
  Point shared = multiply(secret, unblinded);

  // The transcript cannot say whose message came first, so it takes them in
  // byte order.
  std::span<const std::uint8_t> first = ours, second = theirs;
  if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end()))
    std::swap(first, second);

  core::Digest key = core::Sha256()
                               .update(password_hash.bytes())
                               .update(identity_hash_)
                               .update(first)
                               .update(second)
                               .update(shared)
                               .finish();
  sodium_memzero(shared.data(), shared.size());
  core::SecretBytes out{std::span<const std::uint8_t>(key)};
  sodium_memzero(key.data(), key.size());
  return out;
}

}  // namespace nimbrel::agent::spake2
