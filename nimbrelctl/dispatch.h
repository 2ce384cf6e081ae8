#pragma once
// The frame every command stands in: apply the global options to the
// environment snapshot, hand the command to its handler with the process's
// services, and turn the outcome into the error chain on standard error and
// an exit status. main (main.cc) is the composition root that builds the
// services.
#include <cstdio>
#include <functional>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

template <class Args>
using Handler = std::function<Status(const core::Context&, const Args&)>;
using PlainHandler = std::function<Status(const core::Context&)>;

// One slot per command. A slot left empty makes its command answer that it
// is not available in this build.
struct Handlers {
  Handler<ListArgs> recipe_list;      // also the top-level `list`
  Handler<ShowArgs> recipe_show;      // also `show`
  Handler<SearchArgs> recipe_search;  // also `search`
  Handler<RunArgs> run_recipe;
  Handler<StopArgs> containers_stop;
  Handler<LogsArgs> containers_logs;
  PlainHandler containers_status;
  PlainHandler registry_list;
  Handler<RegistryAddArgs> registry_add;
  Handler<RegistryRemoveArgs> registry_remove;
  Handler<RegistryUpdateArgs> registry_update;
  Handler<AgentRunArgs> agent_run;
  Handler<AgentTokenArgs> agent_token;
  Handler<AgentStatusArgs> agent_status;
  Handler<AgentPairArgs> agent_pair;
  Handler<AgentInstallArgs> agent_install;
  PlainHandler agent_uninstall;
  PlainHandler peer_list;
  Handler<PeerAddArgs> peer_add;
  Handler<PeerNodeArgs> peer_remove;
  Handler<PeerNodeArgs> peer_grant_control;
  Handler<PeerNodeArgs> peer_revoke_control;
  PlainHandler doctor;
};

// The handlers of this build (handlers.cc: the one place a command is
// plugged in).
Handlers build_handlers();

// Runs the command's handler.
Status dispatch(const core::Context& ctx, const Command& command, const Handlers& handlers);

// Writes a failed outcome's chain to `err` ("error: {}" then one
// "  caused by: {}" line per cause) and gives the exit status, 0 or 1.
int report_outcome(const Status& outcome, std::FILE* err);

// --config-dir becomes NIMBRELCTL_CONFIG_DIR in the snapshot, unchanged and
// replacing an inherited value, so that the state-directory rules and every
// child process see that directory. Without it the snapshot stays as it is.
void apply_global_options(const Cli& cli, core::Environment& env);

// Dispatches the command and reports its outcome on the context's error
// stream; gives the exit status, 0 or 1.
int run_command(const core::Context& ctx, const Command& command, const Handlers& handlers);

}  // namespace nimbrel::cli
