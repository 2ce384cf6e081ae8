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

bool is_bare(std::string_view text) {
  if (text.front() == '=') return false;
  for (char c : text)
    if (!is_safe(c)) return false;
  return true;
}

std::string single_quoted(std::string_view text) {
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

void append_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// `text` as a printf format that prints it. The format stands in single
// quotes, so a single quote in the text is an escape; so is `!`, which
// bash and zsh at a prompt would take for history expansion inside the
// double quotes around the substitution, and a leading `-`, which printf
// would take for an option.
std::string printf_format(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const io::Character c = io::character_at(text, i);
    const char first = c.bytes.front();
    if (!c.as_is) {
      if (c.bytes.size() == 1 && first == '\n') out += "\\n";
      else if (c.bytes.size() == 1 && first == '\t') out += "\\t";
      else if (c.bytes.size() == 1 && first == '\r') out += "\\r";
      else
        for (unsigned char b : c.bytes) append_octal(out, b);
    } else if (c.bytes.size() > 1) {
      out += c.bytes;
    } else if (first == '\'' || first == '!' || (first == '-' && i == 0)) {
      append_octal(out, static_cast<unsigned char>(first));
    } else if (first == '\\') {
      out += "\\\\";
    } else if (first == '%') {
      out += "%%";
    } else {
      out += first;
    }
    i += c.bytes.size();
  }
  return out;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  if (is_bare(text)) return std::string(text);
  std::string_view head = text;
  while (head.ends_with('\n')) head.remove_suffix(1);
  if (io::prints_as_is(head)) return single_quoted(text);
  std::string out = "\"$(printf '" + printf_format(head) + "')\"";
  if (head.size() < text.size()) out += single_quoted(text.substr(head.size()));
  return out;
}

}  // namespace nimbrel::core::docker
