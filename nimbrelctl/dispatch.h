#pragma once
// The frame every command stands in: read the command line, export
// --config-dir, hand the command to its handler, and turn the outcome into
// the error chain on standard error and an exit status.
#include <cstdio>
#include <functional>

#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl/cli/args.h"

namespace nimbrel::cli {

template <class Args>
using Handler = std::function<Status(const Args&)>;
using PlainHandler = std::function<Status()>;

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
Status dispatch(const Command& command, const Handlers& handlers);

// Writes a failed outcome's chain to `err` ("error: {}" then one
// "  caused by: {}" line per cause) and gives the exit status, 0 or 1.
int report_outcome(const Status& outcome, std::FILE* err);

// The whole process with these handlers: returns 0 or 1; help, version and
// usage errors end the process inside the command-line reader.
int run_cli(int argc, char** argv, const Handlers& handlers);

}  // namespace nimbrel::cli
