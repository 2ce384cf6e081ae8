#pragma once
// The `--join <code>@<host>` value of `agent install`, checked before
// anything is installed, and the explanation of a join that failed.
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-protocol/error.h"

namespace nimbrel::cli {

struct JoinTarget {
  std::string code;                // eight ASCII digits
  std::vector<std::string> hosts;  // each a host or address, optionally with ":port"
};

// Splits at the last "@": the code before it, the comma-separated hosts
// after it. The error's message is what the user is shown.
Result<JoinTarget> parse_join_target(std::string_view value);

// The message that replaces a failed join. `never_reached` says that no
// attempt reached the other machine, so the code was never presented and is
// still good; otherwise the code is the likely problem.
Error join_failure_message(const Error& error, bool never_reached);

}  // namespace nimbrel::cli
