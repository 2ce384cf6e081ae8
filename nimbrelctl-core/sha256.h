#pragma once
// SHA-256 and HMAC-SHA256 through OpenSSL, for the protocols that hash
// several fields in a row (key exchange, key confirmation). OpenSSL fails
// these only when it cannot allocate, which is reported as std::bad_alloc
// like any other allocation failure.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace nimbrel::core {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Digest finish();

  static Digest of(std::span<const std::uint8_t> bytes) { return Sha256().update(bytes).finish(); }
  static Digest of(std::string_view bytes) { return Sha256().update(bytes).finish(); }

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace nimbrel::core
