// Peers send vitals, addresses and vouched peers; the website and peers send
// settings and setting errors. Whatever a reader accepts must write back to a
// text that reads as the same value, and nothing may crash on the way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/fleet/vouch.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/settings.h"

using namespace nimbrel::protocol;

namespace {

template <class F>
void round_trip(const json::Value& v, F reader) {
  auto first = reader(v);
  if (!first) return;
  (void)debug(*first);
  auto text = json::write(to_json(*first));
  auto parsed = json::parse(text);
  if (!parsed) std::abort();
  auto second = reader(*parsed);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  round_trip(*v, read_vouched_peer);
  round_trip(*v, read_node_vitals);
  round_trip(*v, read_node_address);
  round_trip(*v, read_metric);
  round_trip(*v, read_link_class);
  round_trip(*v, read_node_id);
  round_trip(*v, read_display_name);
  round_trip(*v, read_recipe_id);
  round_trip(*v, read_setting_value);
  round_trip(*v, read_settings_map);
  round_trip(*v, read_setting_error);
  return 0;
}
