/*
 * Turns a wait into the short text that timeout messages carry.
 */
#include "nimbrelctl-agent/peer/deadline.h"

#include <fmt/format.h>

namespace nimbrel::agent::peer {

std::string duration_text(std::chrono::milliseconds wait) {
  // Zero takes this branch and reads "0s"; 1500 stays "1500ms".
  if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
  return fmt::format("{}ms", wait.count());
}

}  // namespace nimbrel::agent::peer
