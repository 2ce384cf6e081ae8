#pragma once
// Statistics and logs of a launch on this machine, for a browser session.
#include <cstdint>

namespace nimbrel::agent::session {

// How many log lines a request for `asked` gets: 0 means the default of
// 200, and no request gets more than 500.
std::uint32_t log_lines(std::uint32_t asked);

}  // namespace nimbrel::agent::session
