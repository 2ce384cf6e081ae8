// The meminfo text is the kernel's (or whatever sits at its path): reading a
// field must never crash, and a count it gives is always whole kibibytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-agent/telemetry/meminfo.h"

using namespace nimbrel::agent::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"MemTotal:", "MemAvailable:", ""}) {
    const auto bytes = meminfo::field(text, key);
    if (bytes && *bytes % 1024 != 0) std::abort();
    // Nothing after the first line with the key can change the answer.
    if (!key.empty()) {
      const auto at = text.find(key);
      if (at == 0 || (at != std::string_view::npos && text[at - 1] == '\n')) {
        const auto end = text.find('\n', at);
        if (end != std::string_view::npos && meminfo::field(text.substr(0, end), key) != bytes) std::abort();
      }
    }
  }
  return 0;
}
