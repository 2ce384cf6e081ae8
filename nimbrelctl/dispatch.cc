#include "nimbrelctl/dispatch.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "nimbrelctl/cli/read.h"

namespace nimbrel::cli {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

Status not_available(std::string_view words) {
  return fail(fmt::format("`nimbrelctl {}` is not available in this build", words));
}

template <class Args>
Status call(const Handler<Args>& h, const Args& args, std::string_view words) {
  return h ? h(args) : not_available(words);
}

Status call(const PlainHandler& h, std::string_view words) { return h ? h() : not_available(words); }

Status dispatch_recipe(const RecipeCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const ListArgs& a) { return call(h.recipe_list, a, "recipe list"); },
                        [&](const ShowArgs& a) { return call(h.recipe_show, a, "recipe show"); },
                        [&](const SearchArgs& a) { return call(h.recipe_search, a, "recipe search"); },
                    },
                    c);
}

Status dispatch_registry(const RegistryCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const RegistryListCommand&) { return call(h.registry_list, "registry list"); },
                        [&](const RegistryAddArgs& a) { return call(h.registry_add, a, "registry add"); },
                        [&](const RegistryRemoveArgs& a) { return call(h.registry_remove, a, "registry remove"); },
                        [&](const RegistryUpdateArgs& a) { return call(h.registry_update, a, "registry update"); },
                    },
                    c);
}

Status dispatch_agent(const AgentCommand& c, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const AgentRunArgs& a) { return call(h.agent_run, a, "agent run"); },
                        [&](const AgentTokenArgs& a) { return call(h.agent_token, a, "agent token"); },
                        [&](const AgentStatusArgs& a) { return call(h.agent_status, a, "agent status"); },
                        [&](const AgentPairArgs& a) { return call(h.agent_pair, a, "agent pair"); },
                        [&](const AgentInstallArgs& a) { return call(h.agent_install, a, "agent install"); },
                        [&](const AgentUninstallCommand&) { return call(h.agent_uninstall, "agent uninstall"); },
                    },
                    c);
}

Status dispatch_peer(const PeerCommand& c, const Handlers& h) {
  return std::visit(
      Overloaded{
          [&](const PeerListCommand&) { return call(h.peer_list, "peer list"); },
          [&](const PeerAddArgs& a) { return call(h.peer_add, a, "peer add"); },
          [&](const PeerRemoveCommand& c) { return call(h.peer_remove, c.args, "peer remove"); },
          [&](const PeerGrantControlCommand& c) { return call(h.peer_grant_control, c.args, "peer grant-control"); },
          [&](const PeerRevokeControlCommand& c) {
            return call(h.peer_revoke_control, c.args, "peer revoke-control");
          },
      },
      c);
}

}  // namespace

Status dispatch(const Command& command, const Handlers& h) {
  return std::visit(Overloaded{
                        [&](const RecipeCommand& c) { return dispatch_recipe(c, h); },
                        [&](const ListArgs& a) { return call(h.recipe_list, a, "list"); },
                        [&](const ShowArgs& a) { return call(h.recipe_show, a, "show"); },
                        [&](const SearchArgs& a) { return call(h.recipe_search, a, "search"); },
                        [&](const RunArgs& a) { return call(h.run_recipe, a, "run"); },
                        [&](const StopArgs& a) { return call(h.containers_stop, a, "stop"); },
                        [&](const LogsArgs& a) { return call(h.containers_logs, a, "logs"); },
                        [&](const StatusCommand&) { return call(h.containers_status, "status"); },
                        [&](const RegistryCommand& c) { return dispatch_registry(c, h); },
                        [&](const AgentCommand& c) { return dispatch_agent(c, h); },
                        [&](const PeerCommand& c) { return dispatch_peer(c, h); },
                        [&](const DoctorCommand&) { return call(h.doctor, "doctor"); },
                    },
                    command);
}

int report_outcome(const Status& outcome, std::FILE* err) {
  if (outcome) return 0;
  std::string text = outcome.error().render();
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return 1;
}

int run_cli(int argc, char** argv, const Handlers& handlers) {
  Cli cli = read_command_line(argc, argv);
  if (cli.config_dir) {
    // Exported before any handler runs, so the state-directory rules and
    // every child process see the same directory.
    if (setenv("NIMBRELCTL_CONFIG_DIR", cli.config_dir->c_str(), 1) != 0) {
      Error e = Error::from_errno(errno, fmt::format("could not set NIMBRELCTL_CONFIG_DIR to {}", *cli.config_dir));
      return report_outcome(fail(std::move(e)), stderr);
    }
  }
  std::fflush(stdout);
  Status outcome = dispatch(cli.command, handlers);
  std::fflush(stdout);
  return report_outcome(outcome, stderr);
}

}  // namespace nimbrel::cli
