/*
 * Wraps OpenSSL's incremental digest and its one-shot MAC call, turning a failed call into
 * std::bad_alloc. A hasher takes any number of update calls and then one finish.
 */
#include "nimbrelctl-core/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace nimbrel::core {

// ctx_ is already a complete member when the body runs, so a throw there still frees the context.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, so it is skipped; it would add nothing to the digest.
  if (!bytes.empty() && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size()) throw std::bad_alloc();
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out{};
  std::size_t size = 0;
  // An empty key or message is legal HMAC input; OpenSSL wants non-null
  // pointers for them all the same.
  static const std::uint8_t kNothing = 0;
  // A size other than 32 counts as failure, so a partly filled digest is not returned.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNothing : key.data(), key.size(),
                 data.empty() ? &kNothing : data.data(), data.size(), out.data(), out.size(), &size) ||
      size != out.size())
    throw std::bad_alloc();
  return out;
}

}  // namespace nimbrel::core
