/*
 * Writes text to a C stream and flushes it straight away.
 */
#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::core::io {

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace nimbrel::core::io
