#include "nimbrelctl-core/docker/quote.h"

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::core::docker {
namespace {

bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '+': case ',': case '-': case '.': case '/': case ':': case '=': case '@': case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && is_safe(c);
  if (safe) return std::string(text);
  if (!io::prints_as_is(text, "\n")) return "$'" + io::printable(text, {}, "\\'") + "'";
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // A single quote cannot appear inside single quotes: close them, emit the
    // quote inside double quotes, and reopen.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace nimbrel::core::docker
