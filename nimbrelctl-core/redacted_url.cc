#include "nimbrelctl-core/redacted_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-core/hex.h"

namespace nimbrel::core {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  return !text.empty() && std::isalpha(static_cast<unsigned char>(text.front())) &&
         std::all_of(text.begin(), text.end(), is_scheme_char);
}

bool scheme_is(std::string_view scheme, std::initializer_list<std::string_view> names) {
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(names.begin(), names.end(), lower) != names.end();
}

// A URL with a scheme, cut where its credentials are.
struct Cut {
  std::string_view scheme;
  std::size_t start = 0;                      // just after "://"
  std::size_t authority_end = 0;              // the first "/", "?" or "#" after `start`, or the end
  std::size_t at = std::string_view::npos;    // the "@" that ends the user information
  std::size_t query = std::string_view::npos;  // the "?" that starts a query
};

std::optional<Cut> cut(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return std::nullopt;
  Cut c;
  c.scheme = url.substr(0, separator);
  c.start = separator + 3;
  c.authority_end = std::min(url.find_first_of("/?#", c.start), url.size());
  // A file URL names a local path, which may hold "@" and "?" freely, and
  // it reaches no server that a credential would be for.
  if (scheme_is(c.scheme, {"file"})) {
    const auto at = url.substr(c.start, c.authority_end - c.start).rfind('@');
    if (at != std::string_view::npos) c.at = c.start + at;
    return c;
  }
  // The last "@": a password may hold one that was not percent-encoded, and
  // then all of it is hidden, whichever "@" the reader takes for the end.
  // One after the host can only be read as the end of a password that held
  // a "/", "?" or "#"; hidden the same way.
  const auto last = url.rfind('@');
  if (last != std::string_view::npos && last >= c.start) c.at = last;
  c.query = url.find('?', c.at == std::string_view::npos ? c.start : c.at + 1);
  return c;
}

// How much of the user information `info` is shown before what is hidden:
// its user name when a password follows it (an empty one is hidden too);
// over http and https not even that, since a user name alone there is
// often a token. Elsewhere nothing is hidden.
std::optional<std::size_t> shown_user_info(const Cut& c, std::string_view info) {
  const auto colon = info.find(':');
  if (colon != std::string_view::npos) return colon + 1;
  if (scheme_is(c.scheme, {"http", "https"})) return 0;
  return std::nullopt;
}

// Calls `take` with each piece of the query, name and value, and whether it
// is a value that is hidden.
template <typename Take>
void walk_query(std::string_view query, Take&& take) {
  while (true) {
    const auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      take(item, !item.empty());
    } else {
      take(item.substr(0, eq + 1), false);
      take(item.substr(eq + 1), eq + 1 < item.size());
    }
    if (amp == std::string_view::npos) return;
    take("&", false);
    query.remove_prefix(amp + 1);
  }
}

// Calls `take` with each piece of `url`, and whether it is a credential
// that is hidden.
template <typename Take>
void walk(std::string_view url, Take&& take) {
  const auto c = cut(url);
  if (!c) {
    take(url, false);
    return;
  }
  std::size_t from = 0;
  if (c->at != std::string_view::npos) {
    const std::string_view info = url.substr(c->start, c->at - c->start);
    if (const auto shown = shown_user_info(*c, info)) {
      take(url.substr(0, c->start + *shown), false);
      take(info.substr(*shown), true);
      from = c->at;
    }
  }
  if (c->query == std::string_view::npos) {
    take(url.substr(from), false);
    return;
  }
  take(url.substr(from, c->query + 1 - from), false);
  walk_query(url.substr(c->query + 1), take);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Nothing, or not one byte, when this is no escape of two digits.
    const auto byte = text[i] == '%' ? from_hex(text.substr(i + 1, 2)) : Result<std::vector<std::uint8_t>>();
    if (byte && byte->size() == 1) {
      out += static_cast<char>(byte->front());
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// As git writes a user name into the URL of a message: every byte but the
// unreserved ones percent-encoded.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
      out += ch;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// Every form in which a credential of `url` may come back in git's text,
// longest first.
std::vector<std::string> credentials_of(std::string_view url) {
  std::vector<std::string> forms;
  walk(url, [&](std::string_view piece, bool hidden) {
    if (!hidden) return;
    std::string decoded = percent_decoded(piece);
    forms.push_back(percent_encoded(decoded));
    forms.emplace_back(piece);
    forms.push_back(std::move(decoded));
  });
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Where a URL quoted in running text ends: at white space, a quote or a
// control character.
bool ends_quoted_url(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '\'' || c == '"' || c == '`';
}

}  // namespace

std::string redacted_url(std::string_view url) {
  std::string out;
  walk(url, [&](std::string_view piece, bool hidden) {
    if (hidden)
      out += kRedactedCredential;
    else
      out += piece;
  });
  return out;
}

std::optional<std::string> url_problem(std::string_view url) {
  const auto c = cut(url);
  if (!c || scheme_is(c->scheme, {"file"})) return std::nullopt;
  const std::string_view authority = url.substr(c->start, c->authority_end - c->start);
  const char* where = nullptr;
  if (url.find('@', c->authority_end) != std::string_view::npos)
    where = "an `@` after its host";
  else if (std::count(authority.begin(), authority.end(), '@') > 1)
    where = "more than one `@` before its host";
  if (!where) return std::nullopt;
  return fmt::format("it holds {}, so where its user name or password ends is open to guesses. Write each `@`, `/`, "
                     "`?` and `#` inside a user name or password as `%40`, `%2F`, `%3F` and `%23`",
                     where);
}

std::string redacted_text(std::string_view text, std::string_view url) {
  // First every credential of the registry's URL, wherever it stands.
  const auto credentials = credentials_of(url);
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto found = std::find_if(credentials.begin(), credentials.end(),
                              [&](const std::string& f) { return text.substr(i, f.size()) == f; });
    if (found == credentials.end()) {
      plain += text[i++];
      continue;
    }
    plain += kRedactedCredential;
    i += found->size();
  }
  // Then every URL in the text, whoever's it is.
  std::string out;
  out.reserve(plain.size());
  std::size_t done = 0;
  for (auto mark = plain.find("://"); mark != std::string::npos;) {
    std::size_t begin = mark;
    while (begin > done && is_scheme_char(plain[begin - 1])) --begin;
    while (begin < mark && !std::isalpha(static_cast<unsigned char>(plain[begin]))) ++begin;
    std::size_t end = mark + 3;
    if (begin < mark) {
      while (end < plain.size() && !ends_quoted_url(plain[end])) ++end;
      out.append(plain, done, begin - done);
      out += redacted_url(std::string_view(plain).substr(begin, end - begin));
      done = end;
    }
    mark = plain.find("://", end);
  }
  out.append(plain, done);
  return out;
}

}  // namespace nimbrel::core
