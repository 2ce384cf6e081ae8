#include "nimbrelctl-agent/identity.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "nimbrelctl-agent/secret_io.h"
#include "nimbrelctl-core/hex.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::identity {
namespace fs = std::filesystem;
using core::io::display;
using protocol::NodeId;

namespace {

using Seed = std::array<std::uint8_t, 32>;

// A seed that is zeroed however the scope is left.
struct WipedSeed {
  Seed bytes{};
  WipedSeed() = default;
  WipedSeed(const WipedSeed&) = delete;
  WipedSeed& operator=(const WipedSeed&) = delete;
  ~WipedSeed() { secret_io::wipe(bytes); }
};

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};


[[noreturn]] void no_entropy() {
  std::fputs("the OS must be able to supply 32 bytes of entropy\n", stderr);
  std::abort();
}

void random_seed(Seed& seed) {
  if (!secret_io::fill_random(seed)) no_entropy();
}

std::string exposed_key_text(const fs::path& path, unsigned mode) {
  return fmt::format(
      "{0} is open to other accounts (mode {1:o}). If no one else could have read it, make it private with "
      "`chmod 600 {0}`; otherwise remove it and pair this machine again, since another account may hold this "
      "machine's identity.",
      display(path), mode);
}

}  // namespace

// Point decoding as the Ed25519 standard (RFC 8032, 5.1.3) defines it: y must
// be below p, x^2 = (y^2 - 1) / (d y^2 + 1) must have a root, and a zero x
// must not carry a set sign bit. OpenSSL takes any 32 bytes as a raw public
// key and libsodium also refuses points outside the prime-order subgroup, so
// neither answers exactly this question. The input is public: plain big-number
// arithmetic is fine here.
bool decodes_to_point(const PublicKey& encoded) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* w = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* one = BN_CTX_get(ctx.get());
  bool ok = false;
  auto finish = [&](bool result) {
    BN_CTX_end(ctx.get());
    return result;
  };
  if (!one) return finish(false);

  PublicKey bytes = encoded;
  bool sign = bytes[31] & 0x80;
  bytes[31] &= 0x7F;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  ok = BN_one(one) && BN_lshift(p, one, 255) && BN_sub_word(p, 19) && BN_set_word(t, 121666) &&
       BN_mod_inverse(t, t, p, ctx.get()) && BN_set_word(d, 121665) && BN_mod_mul(d, d, t, p, ctx.get()) &&
       BN_sub(d, p, d) && BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y);
  if (!ok) return finish(false);
  if (BN_cmp(y, p) >= 0) return finish(false);

  // u = y^2 - 1, v = d y^2 + 1, w = u / v.
  ok = BN_mod_sqr(t, y, p, ctx.get()) && BN_mod_sub(u, t, one, p, ctx.get()) && BN_mod_mul(v, d, t, p, ctx.get()) &&
       BN_mod_add(v, v, one, p, ctx.get()) && BN_mod_inverse(v, v, p, ctx.get()) && BN_mod_mul(w, u, v, p, ctx.get());
  if (!ok) return finish(false);
  // A candidate root x = w^((p+3)/8); it is a root of w or of -w.
  ok = BN_copy(e, p) && BN_add_word(e, 3) && BN_rshift(e, e, 3) && BN_mod_exp(x, w, e, p, ctx.get()) &&
       BN_mod_sqr(t, x, p, ctx.get());
  if (!ok) return finish(false);
  if (BN_cmp(t, w) != 0) {
    if (!BN_mod_add(t, t, w, p, ctx.get())) return finish(false);
    if (!BN_is_zero(t)) return finish(false);  // w is not a square: no point has this y
    // x *= sqrt(-1) = 2^((p-1)/4).
    ok = BN_copy(e, p) && BN_sub_word(e, 1) && BN_rshift(e, e, 2) && BN_set_word(t, 2) &&
         BN_mod_exp(t, t, e, p, ctx.get()) && BN_mod_mul(x, x, t, p, ctx.get());
    if (!ok) return finish(false);
  }
  if (BN_is_zero(x) && sign) return finish(false);
  return finish(true);
}

Identity::Identity(std::shared_ptr<EVP_PKEY> key, const PublicKey& public_key)
    : key_(std::move(key)), public_key_(public_key), node_id_(node_id_of(public_key)) {}

Result<Identity> Identity::from_seed(const Seed& seed) {
  // OpenSSL keeps the private half in its secure-clearing allocations.
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                                EVP_PKEY_free);
  if (!key) return fail(Error(openssl_error()).context("building the Ed25519 key"));
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail(Error(openssl_error()).context("deriving the Ed25519 public key"));
  return Identity(std::move(key), pub);
}

Identity Identity::generate() {
  WipedSeed seed;
  random_seed(seed.bytes);
  auto id = from_seed(seed.bytes);
  // Any 32 bytes are an Ed25519 seed; only a broken crypto library gets here.
  if (!id) {
    std::fputs(fmt::format("error: {}\n", id.error().joined()).c_str(), stderr);
    std::abort();
  }
  return std::move(*id);
}

Result<Identity> Identity::load_or_create(const core::io::FileSystem& files, const fs::path& dir) {
  if (Status made = core::io::make_dirs(dir); !made)
    return fail(std::move(made.error()).context(fmt::format("creating agent directory {}", display(dir))));
  fs::path path = dir / kKeyFileName;

  auto meta = secret_io::inspect(path);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) {
    WipedSeed seed;
    random_seed(seed.bytes);
    auto id = from_seed(seed.bytes);
    if (!id) return fail(std::move(id.error()));
    auto placed = files.create_secret(
        path, std::string_view(reinterpret_cast<const char*>(seed.bytes.data()), seed.bytes.size()));
    if (!placed) return fail(std::move(placed.error()));
    if (*placed) return std::move(*id);
    // Another process created the key meanwhile: this machine's identity is
    // that one, so read it like any existing key.
    meta = secret_io::inspect(path);
    if (!meta) return fail(std::move(meta.error()));
  }

  // Still nothing here means a link to a missing file took the place: the
  // read below says so, and no key is written through it.
  if (*meta && secret_io::open_to_others(**meta) != 0)
    return fail(Error(exposed_key_text(path, secret_io::permission_bits(**meta)), ErrorKind::PermissionDenied));

  auto bytes = files.read_secret(path, 32);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading key {}", display(path))));
  if (bytes->size() != 32) {
    secret_io::wipe(*bytes);
    return fail(fmt::format("{} is not a 32-byte key", display(path)), ErrorKind::InvalidInput);
  }
  WipedSeed seed;
  std::copy(bytes->begin(), bytes->end(), seed.bytes.begin());
  secret_io::wipe(*bytes);
  return from_seed(seed.bytes);
}

std::string Identity::public_key_hex() const { return core::to_hex(public_key_); }

NodeId node_id_of(const PublicKey& public_key) {
  NodeId::Bytes digest{};
  unsigned int len = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    // SHA-256 of 32 bytes cannot fail short of a broken crypto library.
    std::fputs("error: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return NodeId(digest);
}

Status verify_key_matches(const NodeId& claimed, std::string_view public_key) {
  auto bytes = core::from_hex(public_key);
  if (!bytes) return fail(std::move(bytes.error()).context("public key is not hex"));
  if (bytes->size() != 32) return fail("public key is not 32 bytes", ErrorKind::InvalidInput);
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!decodes_to_point(key))
    return fail(Error("the bytes do not decode to a point of the Ed25519 curve", ErrorKind::InvalidInput)
                    .context("public key is not on the curve"));
  // Both sides are public; no constant-time compare is needed.
  if (node_id_of(key) != claimed)
    return fail("public key does not match the fingerprint it claims", ErrorKind::InvalidInput);
  return {};
}

}  // namespace nimbrel::agent::identity
