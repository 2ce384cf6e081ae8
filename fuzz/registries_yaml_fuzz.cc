// registries.yaml is hand-edited by users. Reading it must never crash, and
// whatever store it reads must write back to a text that reads as the same
// store: a save must never change an entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-core/remote_registries.h"

using nimbrel::core::RemoteStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = RemoteStore::parse(text);
  if (!store) {
    if (store.error().message().empty()) std::abort();
    return 0;
  }
  auto written = store->to_yaml();
  if (!written) return 0;  // a path that is not UTF-8 cannot be written
  auto again = RemoteStore::parse(*written);
  if (!again || again->registries.size() != store->registries.size()) std::abort();
  for (std::size_t i = 0; i < store->registries.size(); ++i) {
    const auto& a = store->registries[i];
    const auto& b = again->registries[i];
    if (a.name != b.name || a.url != b.url || a.subpath != b.subpath || a.path != b.path) std::abort();
  }
  return 0;
}
