/*
 * A coroutine alternates between one awaited supervision pass and a timer wait, turning a teardown
 * report into a log line and alerts. It ends when a pass returns an error or the wait is cut
 * short. The coroutine holds its own shared_ptr to the cluster control, which keeps that alive
 * between passes.
 */
#include "nimbrelctl-agent/clusterdriver/supervise.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace nimbrel::agent::clusterdriver {

namespace asio = boost::asio;
using protocol::msg::FleetEvent;
using protocol::msg::ServerMsg;

std::vector<ServerMsg> teardown_alerts(const session::TeardownReport& report) {
  std::vector<ServerMsg> alerts;
  for (const auto& node : report.nodes) {
    protocol::NodeAlert alert{protocol::AlertKind::PeerLost, protocol::Severity::Critical, report.report};
    alerts.push_back(ServerMsg{ServerMsg::FleetEvent{FleetEvent{FleetEvent::AlertRaised{node, std::move(alert)}}}});
  }
  return alerts;
}

asio::awaitable<void> supervise_loop(std::shared_ptr<session::ClusterControl> cluster,
                                     std::function<void(ServerMsg)> publish, std::ostream& err,
                                     std::chrono::steady_clock::duration period) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Taken before the first pass, so the time a pass takes never shifts the grid.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto pass = co_await cluster->supervise();
    if (!pass) {
      err << fmt::format("warning: cluster supervision stopped: {}\n", pass.error()) << std::flush;
      co_return;
    }
    // A pass that succeeds may still carry no report, and then nothing is logged or published.
    if (const auto& report = *pass) {
      err << fmt::format("cluster: {}\n", report->report) << std::flush;
      for (auto& alert : teardown_alerts(*report)) publish(std::move(alert));
    }
    const auto now = std::chrono::steady_clock::now();
    // Moves to the first grid point strictly after now: with a period of 20 s, a pass ending at 45
    // s steps through 20 and 40 to 60. The period must be positive, or this would not end.
    do {
      next += period;
    } while (next <= now);
    tick.expires_at(next);
    // as_tuple hands a cancelled wait back as an error code instead of throwing, so the task ends
    // quietly.
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace nimbrel::agent::clusterdriver
