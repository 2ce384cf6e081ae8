#pragma once
// The long-lived services of one process, built once at start-up (by main,
// or by the agent when it starts) and handed to everything that runs a
// command. Nothing below the composition root builds a real runner, file
// system, clock or port probe of its own, or reads the live environment, so
// a test can hand in fakes and a made-up environment, and a threaded agent
// shares one set of services without a data race.
#include <cstdio>
#include <filesystem>

#include "nimbrelctl-core/environment.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/io/tcp.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core {

// Borrows everything: what it refers to must outlive it. Every member is
// safe to use from several threads at once, except the two streams, which
// the caller serialises.
struct Context {
  const io::ProcessRunner& runner;
  const io::FileSystem& files;
  const io::Clock& clock;
  // The snapshot taken in main, with --config-dir already applied as
  // NIMBRELCTL_CONFIG_DIR.
  const Environment& env;
  std::FILE* out;
  std::FILE* err;
  // Whether something listens on a port (a running agent, what holds a port
  // a new one wants).
  const io::PortProbe& ports;

  // The node's state directory, resolved from `env` when asked (nothing is
  // created), so that a command that never needs it neither pays for it nor
  // fails on it.
  Result<std::filesystem::path> state_dir() const;
};

}  // namespace nimbrel::core
