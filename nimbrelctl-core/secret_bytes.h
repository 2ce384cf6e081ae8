#pragma once
// Bytes that must not outlive their use: pairing codes, derived keys, the
// scalars of a key exchange. Whatever the buffer held, the used part and the
// spare capacity, is overwritten with zeros before its memory goes back to
// the allocator, when the value is dropped, replaced or moved from.
//
// The buffer lives on the heap and never grows on its own (there is no
// append), so no copy is ever left behind in memory that was freed by a
// reallocation, and moving hands over the one allocation instead of copying
// bytes the way a short std::string would.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace nimbrel::core {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; wiping the source stays the caller's business.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view text);

  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  // Zeroes every byte and releases the buffer; the value is empty after.
  void wipe() noexcept;

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace nimbrel::core
