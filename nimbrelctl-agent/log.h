#pragma once
// The agent's log and the command line's progress are read as they grow (a
// terminal, a service's journal, a test waiting for a line), so each text
// goes out whole and at once.
#include <cstdio>
#include <string_view>

namespace nimbrel::agent {

// Writes all of `text` to `out` and flushes it.
void print(std::FILE* out, std::string_view text);

}  // namespace nimbrel::agent
