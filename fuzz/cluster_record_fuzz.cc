// An agent reads its cluster record at every start, and whatever damaged it
// (a crash, a full disk, a hand) must not stop that start. Whatever the
// reader accepts must be written back to a text that reads as the same
// cluster; every refusal must say why; and the containers picked out of any
// text are names of the rank-container form, found in the text, each once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/clusterdriver/record.h"

namespace clusterdriver = nimbrel::agent::clusterdriver;

namespace {

bool rank_container(std::string_view name) {
  constexpr std::string_view kPrefix = "nimbrel-";
  const std::size_t rank = name.rfind("-rank");
  if (!name.starts_with(kPrefix) || rank == std::string_view::npos || rank <= kPrefix.size()) return false;
  const std::string_view digits = name.substr(rank + 5);
  return !digits.empty() && digits.size() <= 5 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = clusterdriver::containers_named(text, clusterdriver::kContainersNamed);
  if (names.size() > clusterdriver::kContainersNamed) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!rank_container(names[i]) || text.find(names[i]) == std::string_view::npos) std::abort();
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i))
      std::abort();
  }

  auto cluster = clusterdriver::read_record(text);
  if (!cluster) {
    if (cluster.error().message().empty()) std::abort();
    return 0;
  }
  const std::string written = clusterdriver::write_record(*cluster);
  auto again = clusterdriver::read_record(written);
  if (!again || !(*again == *cluster)) std::abort();
  if (clusterdriver::write_record(*again) != written) std::abort();
  return 0;
}
