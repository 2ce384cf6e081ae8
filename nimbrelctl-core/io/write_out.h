#pragma once
// What this program prints is read as it grows (a terminal, a service's
// journal, the agent's log file, a test waiting for a line), so each text
// goes out whole and at once: the command line's progress and the agent's
// log alike.
#include <cstdio>
#include <string_view>

namespace nimbrel::core::io {

// Writes all of `text` to `stream` and flushes it.
void write_out(std::FILE* stream, std::string_view text);

}  // namespace nimbrel::core::io
