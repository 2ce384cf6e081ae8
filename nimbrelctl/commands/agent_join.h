#pragma once
// The `--join <code>@<host>` value of `agent install`, checked before
// anything is installed, and the explanation of a join that failed.
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/peer/join.h"
#include "nimbrelctl-core/context.h"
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
// still good. A failure of the kind ErrorKind::TurnedAway is a machine that
// took the connection but would not go on with it before any pairing
// began: busy, or refusing connections, and the code is still good too.
// Otherwise the ceremony refused, and the code is the likely problem.
Error join_failure_message(const Error& error, bool never_reached);

// Joins the fleet of the machine that minted `target`'s code, once the
// service is installed: this node's identity, the hosts resolved at the
// peer port, one attempt per address until a machine answers, then a pin
// of the inviter (a controller here when `grant_control`) at the address
// that answered and the "joined …" lines. `limits` are the join
// initiator's; only tests shorten them.
Status join_fleet(const core::Context& ctx, const JoinTarget& target, bool grant_control,
                  const agent::peer::join::Limits& limits = {});

}  // namespace nimbrel::cli
