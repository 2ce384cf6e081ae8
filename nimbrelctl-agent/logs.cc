#include "nimbrelctl-agent/logs.h"

#include <algorithm>

namespace nimbrel::agent::logs {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kReplacement = 0xFFFD;

// Reads one scalar value from the front of `text` and drops it. A byte that
// does not start a well-formed sequence reads as U+FFFD and is dropped alone,
// so the reader always moves on.
char32_t next(std::string_view& text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    text.remove_prefix(1);
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || text.size() < len) {
    text.remove_prefix(1);
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      text.remove_prefix(1);
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    text.remove_prefix(1);
    return kReplacement;
  }
  text.remove_prefix(len);
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool dropped(char32_t cp) {
  if (cp <= 0x1F) return cp != '\t';
  if (cp >= 0x7F && cp <= 0x9F) return true;
  // Embeddings and overrides, then isolates: each can make the text around
  // it read in another order than it was written.
  if (cp >= 0x202A && cp <= 0x202E) return true;
  return cp >= 0x2066 && cp <= 0x2069;
}

bool ascii_letter(char32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }

// Drops an escape sequence whose ESC has already been read.
void skip_escape(std::string_view& rest) {
  if (rest.empty()) return;
  const char32_t kind = next(rest);
  if (kind == '[') {
    while (!rest.empty() && !ascii_letter(next(rest))) {
    }
  } else if (kind == ']') {
    while (!rest.empty()) {
      const char32_t cp = next(rest);
      if (cp == kBel || cp == kEsc) break;
    }
  }
}

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxKept));
  std::size_t kept = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const char32_t cp = next(rest);
    if (cp == kEsc) {
      skip_escape(rest);
      continue;
    }
    if (dropped(cp)) continue;
    append(out, cp);
    if (++kept == kMaxKept) {
      out += "\u2026";
      break;
    }
  }
  return out;
}

}  // namespace nimbrel::agent::logs
