// Every frame body on a peer link comes from another machine. Whatever the
// reader accepts must be written back to a text that reads as the same
// frame, its debug form must stay one line, and every refusal must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nimbrelctl-agent/peer/wire.h"

using nimbrel::agent::peer::PeerFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto frame = PeerFrame::decode(body);
  if (!frame) {
    if (frame.error().message.empty()) std::abort();
    return 0;
  }
  if (frame->debug_text().find('\n') != std::string::npos) std::abort();
  std::string text = frame->encode();
  auto again = PeerFrame::decode(text);
  if (!again || !(*again == *frame)) std::abort();
  if (again->encode() != text) std::abort();
  return 0;
}
