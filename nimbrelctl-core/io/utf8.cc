#include "nimbrelctl-core/io/utf8.h"

#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>

namespace nimbrel::core::io {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed prefix (at least 1) as a negative number.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -static_cast<std::ptrdiff_t>(k);
    std::uint8_t b = byte(i + k);
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `n` bytes at `p`.
char32_t decode(const char* p, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(p[k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The tag characters, the whole block: the assigned ones are format
// characters, and a terminal shows the others as nothing too.
constexpr char32_t kTagsFirst = 0xE0000, kTagsLast = 0xE007F;

// A character that a terminal acts on instead of showing, or shows as
// nothing (see prints_as_is). The controls are tested first, so that ASCII
// text, nearly all of what is printed, never asks ICU.
bool is_terminal_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  if (c >= kTagsFirst && c <= kTagsLast) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// A printable ASCII character: shown as it is, whatever `keep` holds. Most
// of what is printed is made of these, so the walks below pass over them
// without decoding.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

Character character_at(std::string_view text, std::size_t at, std::string_view keep) {
  const std::ptrdiff_t n = sequence_at(text, at);
  const std::size_t len = static_cast<std::size_t>(n < 0 ? -n : n);
  const std::string_view bytes = text.substr(at, len);
  const bool escape = n < 0 || (is_terminal_control(decode(bytes.data(), len)) &&
                                !(len == 1 && keep.find(bytes[0]) != std::string_view::npos));
  return {bytes, !escape};
}

bool prints_as_is(std::string_view text, std::string_view keep) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_plain_ascii(text[i])) {
      ++i;
      continue;
    }
    const Character c = character_at(text, i, keep);
    if (!c.as_is) return false;
    i += c.bytes.size();
  }
  return true;
}

std::string printable(std::string_view text, std::string_view keep, std::string_view backslashed) {
  std::string out;
  out.reserve(text.size());
  // Characters shown as they are pile up from `shown` and are copied as
  // one run when an escape, or the end, comes.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char first = text[i];
    const bool backslash = !backslashed.empty() && backslashed.find(first) != std::string_view::npos;
    if (is_plain_ascii(first) && !backslash) {
      ++i;
      continue;
    }
    const Character c = character_at(text, i, keep);
    if (c.as_is && !backslash) {
      i += c.bytes.size();
      continue;
    }
    out.append(text.substr(shown, i - shown));
    i += c.bytes.size();
    shown = i;
    if (c.as_is) {
      out += '\\';
      out += c.bytes;
      continue;
    }
    switch (c.bytes.size() == 1 ? first : '\0') {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        for (unsigned char b : c.bytes) {
          constexpr std::string_view kHex = "0123456789abcdef";
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        }
    }
  }
  out.append(text.substr(shown));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward over white space.
  std::size_t start = 0;
  while (start < text.size()) {
    std::ptrdiff_t n = sequence_at(text, start);
    if (n < 0 || !is_white_space(decode(text.data() + start, static_cast<std::size_t>(n)))) break;
    start += static_cast<std::size_t>(n);
  }
  // Trailing: find the end of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    std::ptrdiff_t n = sequence_at(text, i);
    std::size_t len = n < 0 ? static_cast<std::size_t>(-n) : static_cast<std::size_t>(n);
    if (n < 0 || !is_white_space(decode(text.data() + i, len))) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::ptrdiff_t n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::ptrdiff_t n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace nimbrel::core::io
