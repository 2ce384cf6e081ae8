/*
 * Keeps bytes in one heap buffer that is zeroed before it is freed. Copies allocate through the
 * sizing constructor, while moves hand over the buffer. Copy assignment ends in move assignment,
 * which wipes the old contents first.
 */
#include "nimbrelctl-core/secret_bytes.h"

#include <sodium.h>

#include <cstring>

namespace nimbrel::core {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view text)
    : SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.bytes()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves the old value intact.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
  // A moved unique_ptr is null, but size_ was only copied, so it must be cleared too.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // A plain memset just before a free could be optimised away; sodium_memzero is not.
  if (bytes_) sodium_memzero(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(bytes_.get(), other.data(), size_) == 0;
}

}  // namespace nimbrel::core
