// The handlers of this build. A command whose slot stays empty answers that
// it is not available; plug a command in by filling its slot here.
#include "nimbrelctl/dispatch.h"

#include "nimbrelctl/commands/agent.h"
#include "nimbrelctl/commands/agent_pair.h"
#include "nimbrelctl/commands/agent_service.h"
#include "nimbrelctl/commands/containers.h"
#include "nimbrelctl/commands/doctor.h"
#include "nimbrelctl/commands/peer.h"
#include "nimbrelctl/commands/peer_add.h"
#include "nimbrelctl/commands/recipe.h"
#include "nimbrelctl/commands/registry.h"
#include "nimbrelctl/commands/run.h"

namespace nimbrel::cli {

Handlers build_handlers() {
  Handlers h;
  h.agent_run = agent_run;
  h.agent_token = agent_token;
  h.agent_status = [](const core::Context& ctx, const AgentStatusArgs& a) { return agent_status(ctx, a); };
  h.agent_pair = agent_pair;
  h.agent_install = agent_install;
  h.agent_uninstall = agent_uninstall;
  h.doctor = doctor;
  h.recipe_list = recipe_list;
  h.recipe_show = recipe_show;
  h.recipe_search = recipe_search;
  h.run_recipe = run_recipe;
  h.containers_stop = containers_stop;
  h.containers_logs = containers_logs;
  h.containers_status = containers_status;
  h.registry_list = registry_list;
  h.registry_add = registry_add;
  h.registry_remove = registry_remove;
  h.registry_update = registry_update;
  h.peer_list = peer_list;
  h.peer_add = peer_add;
  h.peer_remove = peer_remove;
  h.peer_grant_control = peer_grant_control;
  h.peer_revoke_control = peer_revoke_control;
  return h;
}

}  // namespace nimbrel::cli
