/*
 * Carries out the commands that run the agent, show or replace its browser token, and report
 * whether it is listening. Results and advice go to the context's output, while failures travel
 * back as a Status for the caller to report. The status command relies on connecting to the
 * loopback address, and looks for an installed service just to choose its advice.
 */
#include "nimbrelctl/commands/agent.h"

#include <fmt/format.h>

#include <string>

#include "nimbrelctl-agent/token.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-core/platform.h"
#include "nimbrelctl-core/statedir.h"
#include "nimbrelctl-protocol/ports.h"
#include "nimbrelctl/agentrun/run.h"
#include "nimbrelctl/service/apply.h"

namespace nimbrel::cli {

namespace {

// Whether `agent install` left a service definition here. Anything that
// cannot be told counts as none.
bool service_installed(const core::Context& ctx) {
  auto home = core::platform::home_dir(ctx.env);
  if (!home) return false;
  auto unit = service::installed_unit_path(ctx.files, *home, service::owner_uid(*home));
  // Two questions in one: the lookup must have succeeded, and it must have found a unit. A lookup
  // that succeeds with an empty result still means no service.
  return unit && unit->has_value();
}

}  // namespace

Status agent_run(const core::Context& ctx, const AgentRunArgs& args) {
  agentrun::RunOptions options;
  options.port = args.port;
  options.dev_origins = args.dev_origins;
  options.client = args.client;
  options.no_discovery = args.no_discovery;
  options.no_browser = args.no_browser;
  // Assigned only when given, so that otherwise the default in RunOptions stays in force.
  if (args.log_file) options.log_file = *args.log_file;
  return agentrun::run_agent(ctx, options);
}

Status agent_token(const core::Context& ctx, const AgentTokenArgs& args) {
  auto dir = ctx.state_dir();
  if (!dir) return fail(std::move(dir.error()));
  // Checked before a token is read, made or replaced, so an unusable directory is reported before
  // any of that begins.
  if (Status writable = core::ensure_writable_dir(*dir); !writable) return writable;
  auto token = args.rotate ? agent::token::rotate(*dir) : agent::token::load_or_create(ctx.files, *dir);
  if (!token) return fail(std::move(token.error()));
  // The notice goes to the error stream and the token to the output stream, so a script capturing
  // the output gets the token line alone. It is printed after the rotation has succeeded.
  if (args.rotate) fmt::print(ctx.err, "token rotated — any browser already paired must be given the new one\n");
  fmt::print(ctx.out, "{}\n", *token);
  return {};
}

Status agent_status(const core::Context& ctx, const AgentStatusArgs& args) {
  return agent_status(ctx, args, kPeerProbe);
}

// The peer wait is a parameter so a caller can pick another one; the shorter overload passes
// `kPeerProbe`. When nothing accepts on the agent's port, the advice is printed first and a
// failure is returned as well, so the command does not count as successful.
Status agent_status(const core::Context& ctx, const AgentStatusArgs& args, std::chrono::milliseconds peer_probe) {
  const std::string address = fmt::format("127.0.0.1:{}", args.port);
  Status reached = ctx.ports.connect_once("127.0.0.1", args.port);
  if (!reached) {
    fmt::print(ctx.out, "agent: not running on {} ({})\n", address, reached.error().message());
    const bool default_port = args.port == protocol::kBrowserPort;
    // Appended to the suggested commands so they can be copied as they are: port 9000 gives "
    // --port 9000", while the default port adds nothing and brings the hint about other ports
    // instead.
    const std::string port_option = default_port ? "" : fmt::format(" --port {}", args.port);
    if (default_port)
      fmt::print(ctx.out, "if you installed it on another port, check that one:\n"
                          "  nimbrelctl agent status --port <PORT>\n");
    if (service_installed(ctx))
      fmt::print(ctx.out, "a service IS installed here but nothing is listening.\n"
                          "  Start it with:  nimbrelctl agent install{}\n",
                 port_option);
    else
      fmt::print(ctx.out, "no service is installed on this machine.\n"
                          "  Install and start one with:  nimbrelctl agent install{}\n",
                 port_option);
    fmt::print(ctx.out, "or run it in this terminal, for as long as it stays open:\n"
                        "  nimbrelctl agent run{}\n",
               port_option);
    return fail(fmt::format("no agent is listening on {}", address));
  }

  fmt::print(ctx.out, "agent: running (listening on {})\n", address);
  // Probes the fixed peer port, whatever `args.port` is. The answer changes the text but not the
  // result: a running agent with a silent peer channel still returns success.
  if (ctx.ports.answers("127.0.0.1", protocol::kPeerPort, peer_probe)) {
    fmt::print(ctx.out, "peer channel: accepting on {}\n", protocol::kPeerPort);
  } else {
    fmt::print(ctx.out,
               "peer channel: NOT listening on {}\n"
               "  Other machines cannot join or reach this one. The agent itself is\n"
               "  fine — this is a second listener, and it retries, so the usual\n"
               "  cause is that something else still holds the port.\n"
               "  See why with the agent's log; it names the reason once.\n",
               protocol::kPeerPort);
  }
  return {};
}

}  // namespace nimbrel::cli
