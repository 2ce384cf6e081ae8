/*
 * Gathers what the agent needs to know as it starts, words it for the log, and waits for ctrl-c.
 * The docker probe yields a reason or nothing; run.cc keeps that answer and hands it back in the
 * facts from which the banners are built. The text functions return strings and leave the writing
 * to their caller. The interrupt object is made when the browser port is bound and awaited later,
 * while the server runs.
 */
#include "nimbrelctl/agentrun/startup.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/fleet/vitals.h"
#include "nimbrelctl-core/docker/quote.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli::agentrun {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The switch has no default, so a compiler can warn when a link class is added without a label.
// Unverified breaks out to the last return, which also serves a value outside the enum.
std::string_view link_label(protocol::LinkClass link) {
  switch (link) {
    case protocol::LinkClass::Roce:
      return "RoCE";
    case protocol::LinkClass::InfiniBand:
      return "InfiniBand";
    case protocol::LinkClass::Ethernet:
      return "Ethernet";
    case protocol::LinkClass::Wireless:
      return "Wi-Fi";
    case protocol::LinkClass::Virtual:
      return "virtual";
    case protocol::LinkClass::Loopback:
      return "loopback";
    case protocol::LinkClass::Unverified:
      break;
  }
  return "link unverified";
}

}  // namespace

// An empty result means this node can launch. Control mode is settled first, so no docker process
// is started for it.
std::optional<std::string> can_launch_reason(bool client, const core::io::ProcessRunner& runner,
                                             const core::io::RunLimits& probe_limits) {
  if (client) return std::string(kClientModeReason);
  auto probe = runner.run_bounded(agent::fleet::vitals::docker_probe_argv(), probe_limits);
  if (!probe) {
    // A docker that started and then hung did answer something: that its
    // daemon does not respond.
    if (probe.error().has_kind(ErrorKind::TimedOut))
      return fmt::format("the docker daemon did not answer: {}", probe.error().message());
    return fmt::format("docker is not available: {}", probe.error().message());
  }
  // The probe ran but exited non-zero, so docker's own stderr is the reason. Trimming drops its
  // final newline, since the text is placed inside a single banner line.
  if (probe->code != 0)
    return fmt::format("the docker daemon did not answer: {}", core::io::trim_white_space(probe->stderr));
  return std::nullopt;
}

std::string address_line(const Result<std::vector<protocol::NodeAddress>>& addresses) {
  if (!addresses)
    return fmt::format(
        "could not read this machine's network interfaces: {} — clustering is off until that is fixed; run "
        "`nimbrelctl doctor`",
        addresses.error().joined(": "));
  // The interfaces are read once, at start: a link that comes up later is
  // not seen, so the remedy is a restart.
  if (addresses->empty())
    return "no usable network link — this agent cannot take part in a cluster; restart it once the network is up";
  // front() needs the empty case to have returned already. The order of the list decides which
  // address is named.
  const protocol::NodeAddress& best = addresses->front();
  return fmt::format("cluster address: {} ({})", best.addr, link_label(best.link_class));
}

std::string banners(const BannerFacts& facts) {
  const RunOptions& o = facts.options;
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  if (o.no_browser)
    line("nimbrelctl agent running (peer channel only, no browser port)");
  else
    line(fmt::format("nimbrelctl agent listening on 127.0.0.1:{}", o.port));

  // Control mode must be tested first: it also carries a launch reason, and would otherwise be
  // shown as docker being unavailable.
  if (o.client) {
    line("mode: control only — this agent will not run a model");
  } else if (!facts.can_launch_reason) {
    line("docker: ok");
  } else {
    line(fmt::format("docker: unavailable — {}", *facts.can_launch_reason));
    line("  this agent can list and inspect recipes but not launch them");
  }
  if (o.dev_origins) line("accepting development origins — do not leave this on");

  line("");
  if (facts.token) {
    line("pairing token (paste into the website once):");
    if (facts.to_terminal) {
      line(fmt::format("  {}", *facts.token));
    } else {
      // The token itself stays out of output that may be kept. The directory is quoted for the
      // shell, so a path with a space still arrives as one argument.
      std::string command = "nimbrelctl agent token";
      if (facts.config_dir)
        command = fmt::format("nimbrelctl --config-dir {} agent token", core::docker::shell_quote(*facts.config_dir));
      line("  not shown here: this output is not a terminal and may be kept in a log.");
      line(fmt::format("  Print it with:  {}", command));
    }
  } else {
    line("browser channel disabled (--no-browser); no pairing token was created.");
    line("This node is reachable by its paired peers over the peer channel.");
  }
  line("");

  if (o.client) {
    line("This agent does not talk to Docker and cannot start a container.");
    line("It can discover machines, pair with them, and watch what they are doing.");
  } else {
    line("This agent talks to Docker. On Linux, membership of the `docker` group is");
    line("root-equivalent, so anything that can drive this agent can do what you can.");
  }
  line("Stop it with ctrl-c when you are done.");
  line("");
  return out;
}

// Once SIGINT is added, ctrl-c no longer ends the process by itself. A signal that arrives before
// wait() is queued by the set and completes that wait at once.
Interrupt::Interrupt(const asio::any_io_executor& io) : signals_(io) {
  error_code ec;
  signals_.add(SIGINT, ec);
  installed_ = !ec;
}

asio::awaitable<void> Interrupt::wait() {
  // Without the handler nobody could ever stop the server: stop it now.
  if (!installed_) co_return;
  // as_tuple delivers an error as a value, so a cancelled wait returns normally instead of
  // throwing.
  co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lifts the soft limit to the hard one, which needs no privilege. With soft 1024 and hard 4096 it
// returns 4096; when both are equal, setrlimit is skipped.
Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail(Error::from_errno(errno).context("reading the open-file limit"));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return fail(Error::from_errno(errno).context("raising the open-file limit"));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace nimbrel::cli::agentrun
