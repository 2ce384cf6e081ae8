/*
 * Converts between bytes and hex text, high digit first; decoding accepts more than encoding
 * produces, so "3F" comes back as "3f".
 */
#include "nimbrelctl-core/hex.h"

#include <fmt/format.h>

namespace nimbrel::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Checked before any digit, so the index `i / 2` below stays in range.
  if (text.size() % 2 != 0) return fail("odd number of digits", ErrorKind::InvalidInput);
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = hex_value(text[i]);
    if (v < 0) {
      auto b = static_cast<unsigned char>(text[i]);
      // Bytes outside printable ASCII are shown by number, which keeps control characters out of
      // the message.
      std::string shown = b >= 0x20 && b < 0x7F ? fmt::format("'{}'", text[i]) : fmt::format("byte 0x{:02x}", b);
      return fail(fmt::format("invalid character {} at position {}", shown, i), ErrorKind::InvalidInput);
    }
    // The first digit moves up when the second arrives: "3f" stores 3, then 3 * 16 + 15 = 63.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace nimbrel::core
