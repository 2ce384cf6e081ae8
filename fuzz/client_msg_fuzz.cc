// The browser channel's reader takes whatever a web page sends: it must
// never crash, and every refusal must say something the website can show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-protocol/msg/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = nimbrel::protocol::msg::read_client_msg(text);
  if (!msg && msg.error().message.empty()) std::abort();
  return 0;
}
