/*
 * Routes a parsed command to its handler and turns the result into a process exit code.
 * run_command is the way in: dispatch picks the handler by the command's type, going through a
 * second visit for the recipe, registry, agent and peer groups, and each path ends in one of the
 * call overloads. The Status comes back unchanged and report_outcome prints any error.
 * apply_global_options stands apart and only edits the environment, so it has to run before the
 * configuration directory is looked up there.
 */
#include "nimbrelctl/dispatch.h"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include "nimbrelctl-core/io/utf8.h"
#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::cli {
namespace {


// The words are the command as the user types it, such as "recipe list", so the error names what
// was asked for.
Status not_available(std::string_view words) {
  return fail(fmt::format("`nimbrelctl {}` is not available in this build", words));
}

// A handler may be left unset. It is tested before it is invoked, so a command without one ends in
// an ordinary error status that report_outcome can print.
template <class Args>
Status call(const core::Context& ctx, const Handler<Args>& h, const Args& args, std::string_view words) {
  return h ? h(ctx, args) : not_available(words);
}

// The form for commands that carry no arguments, where the handler gets the context alone.
Status call(const core::Context& ctx, const PlainHandler& h, std::string_view words) {
  return h ? h(ctx) : not_available(words);
}

// The visit has no catch-all lambda, so a new alternative that none of these accepts stops the
// build instead of being ignored at run time. The same holds for the other visits here.
Status dispatch_recipe(const core::Context& ctx, const RecipeCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const ListArgs& a) { return call(ctx, h.recipe_list, a, "recipe list"); },
                        [&](const ShowArgs& a) { return call(ctx, h.recipe_show, a, "recipe show"); },
                        [&](const SearchArgs& a) { return call(ctx, h.recipe_search, a, "recipe search"); },
                    },
                    c);
}

Status dispatch_registry(const core::Context& ctx, const RegistryCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const RegistryListCommand&) { return call(ctx, h.registry_list, "registry list"); },
                        [&](const RegistryAddArgs& a) { return call(ctx, h.registry_add, a, "registry add"); },
                        [&](const RegistryRemoveArgs& a) { return call(ctx, h.registry_remove, a, "registry remove"); },
                        [&](const RegistryUpdateArgs& a) { return call(ctx, h.registry_update, a, "registry update"); },
                    },
                    c);
}

Status dispatch_agent(const core::Context& ctx, const AgentCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const AgentRunArgs& a) { return call(ctx, h.agent_run, a, "agent run"); },
                        [&](const AgentTokenArgs& a) { return call(ctx, h.agent_token, a, "agent token"); },
                        [&](const AgentStatusArgs& a) { return call(ctx, h.agent_status, a, "agent status"); },
                        [&](const AgentPairArgs& a) { return call(ctx, h.agent_pair, a, "agent pair"); },
                        [&](const AgentInstallArgs& a) { return call(ctx, h.agent_install, a, "agent install"); },
                        [&](const AgentUninstallCommand&) { return call(ctx, h.agent_uninstall, "agent uninstall"); },
                    },
                    c);
}

// Remove, grant-control and revoke-control arrive in wrapper types, and the handler gets their
// args member. In those lambdas the inner c hides the function's parameter.
Status dispatch_peer(const core::Context& ctx, const PeerCommand& c, const Handlers& h) {
  return std::visit(
      Overloaded{
          [&](const PeerListCommand&) { return call(ctx, h.peer_list, "peer list"); },
          [&](const PeerAddArgs& a) { return call(ctx, h.peer_add, a, "peer add"); },
          [&](const PeerRemoveCommand& c) { return call(ctx, h.peer_remove, c.args, "peer remove"); },
          [&](const PeerGrantControlCommand& c) { return call(ctx, h.peer_grant_control, c.args, "peer grant-control"); },
          [&](const PeerRevokeControlCommand& c) {
            return call(ctx, h.peer_revoke_control, c.args, "peer revoke-control");
          },
      },
      c);
}

}  // namespace

// The short forms `list`, `show` and `search` share their handlers with the `recipe` group; only
// the words for the error differ. Both routes have to be kept in step when one of these handlers
// changes.
Status dispatch(const core::Context& ctx, const Command& command, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const RecipeCommand& c) { return dispatch_recipe(ctx, c, h); },
                        [&](const ListArgs& a) { return call(ctx, h.recipe_list, a, "list"); },
                        [&](const ShowArgs& a) { return call(ctx, h.recipe_show, a, "show"); },
                        [&](const SearchArgs& a) { return call(ctx, h.recipe_search, a, "search"); },
                        [&](const RunArgs& a) { return call(ctx, h.run_recipe, a, "run"); },
                        [&](const StopArgs& a) { return call(ctx, h.containers_stop, a, "stop"); },
                        [&](const LogsArgs& a) { return call(ctx, h.containers_logs, a, "logs"); },
                        [&](const StatusCommand&) { return call(ctx, h.containers_status, "status"); },
                        [&](const RegistryCommand& c) { return dispatch_registry(ctx, c, h); },
                        [&](const AgentCommand& c) { return dispatch_agent(ctx, c, h); },
                        [&](const PeerCommand& c) { return dispatch_peer(ctx, c, h); },
                        [&](const DoctorCommand&) { return call(ctx, h.doctor, "doctor"); },
                    },
                    command);
}

// Gives the exit code: 0 on success with nothing printed, 1 for any error whatever its kind.
int report_outcome(const Status& outcome, std::FILE* err) {
  if (outcome) return 0;
  // An error may quote what others wrote (a recipe's values, a YAML
  // reader's view of a registry's file, git's or docker's output): it is
  // printed with only its own line breaks.
  std::string text = core::io::printable(outcome.error().render(), "\n");
  // Written by length, not as a format string, so a percent sign in quoted text is printed as it
  // is.
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return 1;
}

// Without the option the environment is left alone, so a value already set there still applies;
// with it, the option wins.
void apply_global_options(const Cli& cli, core::Environment& env) {
  if (cli.config_dir) env.set("NIMBRELCTL_CONFIG_DIR", *cli.config_dir);
}

int run_command(const core::Context& ctx, const Command& command, const Handlers& handlers) {
  std::fflush(ctx.out);
  Status outcome = dispatch(ctx, command, handlers);
  // Flushed before the error is reported, so that on a shared terminal the command's own output
  // comes ahead of the error text.
  std::fflush(ctx.out);
  return report_outcome(outcome, ctx.err);
}

}  // namespace nimbrel::cli
