/*
 * Writes by length, so text may hold zero bytes, then flushes.
 */
#include "nimbrelctl-agent/log.h"

namespace nimbrel::agent {

void print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace nimbrel::agent
