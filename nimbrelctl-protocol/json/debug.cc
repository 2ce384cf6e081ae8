// The diagnostic rendering that error texts embed ("string \"x\"" in an
// invalid-type message, a relayed reply shown as `Refused { ... }`).
#include <cmath>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>

#include "nimbrelctl-protocol/json/detail.h"
#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol::json {
namespace {

// Decodes one UTF-8 sequence at text[i]; an ill-formed byte gives U+FFFD
// and advances by one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size() || !detail::valid_utf8(text.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Separators, controls, format characters, surrogates, private-use and
// unassigned code points are shown by number, and so are combining marks,
// which would otherwise fuse with the quote or the character before them.
bool shown_escaped(char32_t c) {
  if (c == U' ') return false;
  auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (cat) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

std::string fmt_code_point(char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  std::string out = "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
  return out;
}

}  // namespace

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case U'\0': out.append("\\0"); continue;
      case U'\t': out.append("\\t"); continue;
      case U'\r': out.append("\\r"); continue;
      case U'\n': out.append("\\n"); continue;
      case U'\\': out.append("\\\\"); continue;
      case U'"': out.append("\\\""); continue;
      default: break;
    }
    if (shown_escaped(c) || (c == 0xFFFD && i - start == 1)) {
      out.append(fmt_code_point(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  detail::append_shortest(out, d, -4, 15, false);
  return out;
}

DebugStruct& DebugStruct::field(std::string_view name, const std::string& rendered) {
  out_.append(any_ ? ", " : " { ");
  any_ = true;
  out_.append(name);
  out_.append(": ");
  out_.append(rendered);
  return *this;
}

std::string DebugStruct::finish() const { return any_ ? out_ + " }" : out_; }

}  // namespace nimbrel::protocol::json
