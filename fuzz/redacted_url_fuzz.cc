// A registry's URL is typed by the user, and git's messages about it come
// from git and the server: hiding the credentials in either must never
// crash, and what is hidden stays hidden when it is hidden again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-core/redacted_url.h"

using namespace nimbrel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The URL, a line feed, and the text git wrote.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string shown = redacted_url(url);
  if (redacted_url(shown) != shown) std::abort();
  if (auto problem = url_problem(url); problem && problem->empty()) std::abort();
  (void)redacted_text(text, url);
  (void)redacted_text(input, shown);
  return 0;
}
