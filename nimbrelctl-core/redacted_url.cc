#include "nimbrelctl-core/redacted_url.h"

#include <algorithm>
#include <cctype>

namespace nimbrel::core {
namespace {

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_http(std::string_view scheme) {
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "http" || lower == "https";
}

}  // namespace

std::string redacted_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return std::string(url);
  const std::string_view scheme = url.substr(0, separator);
  const std::size_t start = separator + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // The last "@": a password may hold one that was not percent-encoded, and
  // then all of it is hidden, whichever "@" the reader takes for the end.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  std::string shown;
  if (colon != std::string_view::npos) {
    shown = std::string(userinfo.substr(0, colon + 1)) + std::string(kRedactedCredential);
  } else if (is_http(scheme)) {
    shown = kRedactedCredential;
  } else {
    return std::string(url);
  }
  return std::string(url.substr(0, start)) + shown + std::string(url.substr(start + at));
}

}  // namespace nimbrel::core
