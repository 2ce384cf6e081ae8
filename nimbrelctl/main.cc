// The composition root: the one place the process's long-lived services are
// built. Everything below receives them through the context.
#include <cstdio>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl/cli/read.h"
#include "nimbrelctl/dispatch.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  // The only read of the live environment; from here on it is this snapshot.
  core::Environment env = core::Environment::capture();
  // Help, version and usage errors end the process here.
  cli::Cli command_line = cli::read_command_line(argc, argv, env);
  cli::apply_global_options(command_line, env);

  const core::io::StdProcessRunner runner(env);
  const core::io::StdFileSystem files;
  const core::io::SystemClock clock;
  const core::io::TcpPortProbe ports;
  const core::Context ctx{runner, files, clock, env, stdout, stderr, ports};
  return cli::run_command(ctx, command_line.command, cli::build_handlers());
}
