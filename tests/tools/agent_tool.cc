// `agent run` for the end-to-end tests that would otherwise wait minutes for
// the agent's own timings: the same command, with the timings shortened
// through the parameters the product leaves at their defaults.
//
//   agent_tool [--sighting-life-s N] [--prune-ms N] [--supervise-ms N]
//              [--unanswered-ms N] [--mdns-refresh-ms N] [--mdns-settle-ms N]
//              [--turned-away-report-ms N] [--poll-ms N] [--dial-ms N]
//              [--no-browser] [--no-discovery] [--client]
//
// --dial-ms is both steps of the peer poll's dials, connecting and the TLS
// handshake, which the product gives as long as its poll period.
//
// The environment (NIMBRELCTL_CONFIG_DIR, PATH) is read as nimbrelctl reads
// it; the exit status is 0 after ctrl-c, 1 with the error otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl/agentrun/run.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  using std::chrono::milliseconds;
  cli::agentrun::RunOptions options;
  cli::agentrun::Tuning tuning;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--sighting-life-s" && valued) tuning.sighting_life = std::chrono::seconds(std::atoi(argv[++i]));
    else if (arg == "--prune-ms" && valued) tuning.tasks.prune = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--supervise-ms" && valued) tuning.tasks.supervise = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--unanswered-ms" && valued) tuning.unanswered_rank = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--mdns-refresh-ms" && valued) tuning.mdns.refresh = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--mdns-settle-ms" && valued) tuning.mdns.settle = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--turned-away-report-ms" && valued)
      tuning.peer.turned_away_report = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--poll-ms" && valued) tuning.peer.poll = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--dial-ms" && valued)
      tuning.peer.dial.connect = tuning.peer.dial.handshake = milliseconds(std::atoi(argv[++i]));
    else if (arg == "--no-browser") options.no_browser = true;
    else if (arg == "--no-discovery") options.no_discovery = true;
    else if (arg == "--client") options.client = true;
    else {
      std::fprintf(stderr, "agent_tool: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const core::Environment env = core::Environment::capture();
  const core::io::StdProcessRunner runner(env);
  const core::io::StdFileSystem files;
  const core::io::SystemClock clock;
  const core::io::TcpPortProbe ports;
  const core::Context ctx{runner, files, clock, env, stdout, stderr, ports};
  if (Status ran = cli::agentrun::run_agent(ctx, options, tuning); !ran) {
    std::fprintf(stderr, "agent_tool: %s\n", ran.error().joined().c_str());
    return 1;
  }
  return 0;
}
