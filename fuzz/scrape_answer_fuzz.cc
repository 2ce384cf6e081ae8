// Whatever a launched container answers on its metrics port is read here:
// the header split, the status check and the chunked decoding must never
// crash, and a decoded body can only be shorter than what arrived.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-core/io/utf8.h"

using namespace nimbrel::agent::launchstats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = nimbrel::core::io::lossy_utf8(bytes);

  if (auto body = scrape_answer_body(bytes)) {
    if (body->size() > text.size()) std::abort();
    if (!nimbrel::core::io::is_utf8(*body)) std::abort();
  }
  if (auto decoded = decode_chunked(text)) {
    if (decoded->size() > text.size()) std::abort();
    // Chunks are cut only between characters.
    if (!nimbrel::core::io::is_utf8(*decoded)) std::abort();
  }
  return 0;
}
