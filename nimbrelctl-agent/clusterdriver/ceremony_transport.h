#pragma once
// How the head's cluster driver reaches the rank of another machine: one
// short exchange with that machine's agent per step. The peer transport
// (nimbrelctl/peertransport.h) is the one implementation; the driver's tests script
// one.
//
// Every step names the node that must answer and where its peer listener
// is: the ceremony's steps the one address the plan found, the questions
// and stops of a running launch every address the machine is known at now,
// in the order to try them (fleet/dialing.h). Those are tried in turn as
// every dial of a paired machine is: a dial that fails sent nothing, so the
// next address is tried; once a link opens, the step goes on there alone.
// Steps return coroutines that do nothing until awaited and keep their own
// copies of the arguments; the transport must outlive them. Any number of
// steps may run at once.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::clusterdriver {

using fleet::SocketAddress;

// A machine's answer to whether a rank's container runs: it does, it does
// not, or the machine's container runtime could not tell, in the runtime's
// own words. Only the last is trouble on that machine; a machine that gives
// no answer at all may merely be too busy to.
struct RankLiveness {
  std::optional<bool> running;  // none: the runtime failed
  std::string failure;          // why, when it failed

  static RankLiveness answer(bool running) { return {running, {}}; }
  static RankLiveness runtime_failed(std::string why) { return {std::nullopt, std::move(why)}; }
  bool operator==(const RankLiveness&) const = default;
};

class CeremonyTransport {
 public:
  virtual ~CeremonyTransport() = default;

  // The rank's command and unmapped keys, as the far side renders them.
  virtual boost::asio::awaitable<Result<cluster::RankPreview>> preview(protocol::NodeId node, SocketAddress addr,
                                                                      cluster::RankAssignment assignment) const = 0;
  // Never fails: a machine that cannot be reached, or answers nonsense, is a
  // refusal whose reason begins "could not be reached: ".
  virtual boost::asio::awaitable<cluster::PrepareReply> prepare(protocol::NodeId node, SocketAddress addr,
                                                                std::string epoch,
                                                                cluster::RankAssignment assignment) const = 0;
  // The name of the container the far side started.
  virtual boost::asio::awaitable<Result<std::string>> commit(protocol::NodeId node, SocketAddress addr,
                                                             std::string epoch) const = 0;
  // Runs to its end; what came of it is nobody's business.
  virtual boost::asio::awaitable<void> abort(protocol::NodeId node, SocketAddress addr, std::string epoch) const = 0;
  // An error when no answer came. When no link opened at any of the
  // addresses, the error is that address's own, or with several the list of
  // what each did, marked peer::NeverReached when nothing answered at any
  // of them (peer/reach.h).
  virtual boost::asio::awaitable<Result<RankLiveness>> liveness(protocol::NodeId node,
                                                                std::vector<SocketAddress> addresses,
                                                                std::string container) const = 0;
  // Its errors as the liveness question's.
  virtual boost::asio::awaitable<Status> stop(protocol::NodeId node, std::vector<SocketAddress> addresses,
                                              std::string container) const = 0;
};

}  // namespace nimbrel::agent::clusterdriver
