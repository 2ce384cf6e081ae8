// The JSON reader takes text from the browser and from peers. Whatever the
// bytes, it must not crash; what it accepts must be written and read back to
// the same value; and the top-level union reader, which scans the text on
// its own, must never accept a text that the parser refuses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/json/json.h"
#include "tests/nimbrelctl-protocol/json/fields.h"

using namespace nimbrel::protocol::json;

namespace {

constexpr std::string_view kCamel[] = {"Hello", "Ping"};
constexpr std::string_view kWire[] = {"hello", "ping"};
const UnionSpec kSpec{"Msg", "type", kCamel, kWire};

struct Hello {
  std::uint32_t protocol = 0;
  std::optional<std::string> token;
};
const Field<Hello> kHelloFields[] = {
    {"protocol", Presence::Required, read_into<Hello, &Hello::protocol, read_u32>},
    {"token", Presence::Optional, read_into<Hello, &Hello::token, read_optional_of<read_string>>},
};

Read<int> read_variant(std::size_t index, const Body& body) {
  Hello h;
  auto st = index == 0 ? read_fields<Hello>(body, variant_name_text(kSpec, 0), kHelloFields, h)
                       : read_fields<Hello>(body, variant_name_text(kSpec, 1), {}, h);
  if (!st) return refuse(std::move(st.error()));
  return static_cast<int>(index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);
  auto message = read_top_level<int>(text, kSpec, read_variant);
  if (!value) {
    if (message) std::abort();
    if (!value.error().position) std::abort();  // syntax errors always say where
    return 0;
  }
  std::string compact = write(*value);
  auto again = parse(compact);
  if (!again || !(*again == *value)) std::abort();
  if (write(*again) != compact) std::abort();
  auto pretty = parse(write_pretty(*value));
  if (!pretty || !(*pretty == *value)) std::abort();
  (void)read_union<int>(*value, kSpec, read_variant);
  (void)message;
  return 0;
}
