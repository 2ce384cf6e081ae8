// The metrics parser reads whatever a launched container serves on its
// port: it must never crash, and what it keeps must hold its guarantees.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-core/metrics.h"

using namespace nimbrel::core::metrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Scrape s = parse(text);
  // A sum of finite values may overflow to an infinity, never become NaN.
  for (const auto& [name, total] : s.totals)
    if (std::isnan(total)) std::abort();
  for (const auto& [name, list] : s.samples)
    for (const auto& sample : list)
      if (!std::isfinite(sample.value)) std::abort();
  for (const auto& [name, list] : s.buckets) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!std::isfinite(list[i].count)) std::abort();
      if (i > 0 && list[i - 1].le > list[i].le) std::abort();
    }
    for (double q : {0.0, 0.5, 0.9, 1.0}) (void)quantile(list, q);
  }
  if (!s.totals.empty()) (void)s.sum_where(s.totals.begin()->first, "le", "1");
  return 0;
}
