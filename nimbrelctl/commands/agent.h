#pragma once
// `agent run`, `agent token` and `agent status`: the agent itself, its
// browser token, and whether one is listening on this machine.
#include <chrono>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

// How long `agent status` waits for the peer port to answer.
inline constexpr std::chrono::milliseconds kPeerProbe{300};

Status agent_run(const core::Context& ctx, const AgentRunArgs& args);
Status agent_token(const core::Context& ctx, const AgentTokenArgs& args);
Status agent_status(const core::Context& ctx, const AgentStatusArgs& args);
Status agent_status(const core::Context& ctx, const AgentStatusArgs& args, std::chrono::milliseconds peer_probe);

}  // namespace nimbrel::cli
