#pragma once
// Text from outside the agent (a container's log lines, the reason another
// machine gives for refusing to pair) ends up on a terminal and in the
// website. Such text could move the cursor, retitle the window, hide itself
// or reorder what is shown around it; sanitising leaves only what reads as
// plain text.
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::agent::logs {

// Characters kept before the text is cut; the ellipsis follows them.
inline constexpr std::size_t kMaxKept = 2000;

// `text` without terminal escape sequences, control characters (the tab
// stays; line ends go) and the bidirectional embeddings, overrides and
// isolates, cut after kMaxKept characters with "…" appended. Pure; never
// fails. Bytes that are not UTF-8 each read as U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace nimbrel::agent::logs
