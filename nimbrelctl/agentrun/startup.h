#pragma once
// The steps of `agent run`'s start-up that decide what to say or whether to
// go on, kept apart from the assembly so each can be tried alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl/agentrun/run.h"

namespace nimbrel::cli::agentrun {

inline constexpr std::string_view kClientModeReason =
    "this agent runs in --client mode: it can discover, pair and monitor, but it will not run a model";

// Why this node cannot launch models, absent when it can: the fixed text in
// client mode (docker is not asked), else what the docker probe says.
std::optional<std::string> can_launch_reason(bool client, const core::io::ProcessRunner& runner,
                                             const core::io::RunLimits& probe_limits);

// The start-up line about this machine's addresses.
std::string address_line(const Result<std::vector<protocol::NodeAddress>>& addresses);

// What the banners say, apart from the values they show.
struct BannerFacts {
  RunOptions options;
  std::optional<std::string> can_launch_reason;
  std::optional<std::string> token;  // absent with --no-browser
  // The token is printed only to a terminal: a log file or a service's
  // journal would keep the secret where others may read it.
  bool to_terminal = false;
  // The state directory when it was chosen by NIMBRELCTL_CONFIG_DIR (or
  // --config-dir), so the advice to print the token names it.
  std::optional<std::string> config_dir;
};
// Every banner line, each ending in a line feed.
std::string banners(const BannerFacts& facts);

// Ctrl-c (SIGINT) handling, installed from construction on, so that a
// ctrl-c right after the banners already stops the agent the orderly way.
class Interrupt {
 public:
  explicit Interrupt(const boost::asio::any_io_executor& io);
  // Completes on ctrl-c, or at once when the handler could not be installed.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
};

// Raises this process's soft limit on open descriptors to its hard limit
// and gives the soft limit now in force. A service manager starts the agent
// at a soft limit of 1,024, which connections from the network alone could
// fill; the hard limit is what the administrator allows.
Result<std::uint64_t> raise_descriptor_limit();

}  // namespace nimbrel::cli::agentrun
