#include "nimbrelctl-core/host.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <filesystem>

#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-core/platform.h"

namespace nimbrel::core {
namespace {

constexpr std::array<std::string_view, 6> kProxyVars = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "NO_PROXY", "no_proxy"};

// The character at `i` (decoded UTF-8, negative when malformed) and its length.
std::pair<UChar32, int32_t> char_at(std::string_view s, size_t i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  return {c, pos - static_cast<int32_t>(i)};
}

// Characters that may form a plain reference's name: the underscore, and any
// letter or number, ASCII or not.
bool is_name_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string HostSnapshot::expand(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  auto substitute = [&](std::string_view name) {
    if (auto it = vars.find(std::string(name)); it != vars.end()) out += it->second;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    size_t start = i + 1;
    if (text[start] == '{') {
      size_t close = text.find('}', start + 1);
      std::string_view name = text.substr(start + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                      : close - start - 1);
      if (name.empty()) out += '$';
      else substitute(name);
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    size_t end = start;
    while (end < text.size()) {
      auto [c, len] = char_at(text, end);
      if (!is_name_char(c)) break;
      end += len;
    }
    if (end == start) {
      // Not a reference: the dollar sign stays, and what follows is read next.
      out += '$';
      i = start;
      continue;
    }
    substitute(text.substr(start, end - start));
    i = end;
  }
  return out;
}

Result<HostSnapshot> host_snapshot(const Environment& env) {
  auto hf_home = env.get("HF_HOME");
  const bool hf_home_set = hf_home && io::is_utf8(*hf_home);
  auto home = platform::usable_home(env);
  // Say what is missing: when the state directory is given apart, it is
  // the model cache that HOME stood for.
  if (!home)
    return fail(std::move(home.error())
                    .context(hf_home_set ? "HOME is not set; launches need it even with HF_HOME set"
                                         : "neither HF_HOME nor HOME is set, so there is no model cache to give "
                                           "the container"));
  HostSnapshot snapshot;
  snapshot.home = *home;
  snapshot.hf_home =
      hf_home_set ? std::string(*hf_home) : (std::filesystem::path(*home) / ".cache" / "huggingface").string();
  if (auto user = platform::posix_user()) snapshot.user = std::pair{user->uid, user->gid};
  // A variable that is not text is left out rather than passed on mangled.
  for (const auto& [name, value] : env.vars()) {
    if (io::is_utf8(name) && io::is_utf8(value)) snapshot.vars.emplace(name, value);
  }
  return snapshot;
}

HostSnapshot HostSnapshot::with_proxy_vars_only() const {
  HostSnapshot copy{home, hf_home, {}, user};
  for (auto name : kProxyVars)
    if (auto it = vars.find(std::string(name)); it != vars.end()) copy.vars.insert(*it);
  return copy;
}

}  // namespace nimbrel::core
