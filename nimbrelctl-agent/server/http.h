#pragma once
// The browser channel's HTTP server: accepts connections on the browser
// listener, reads requests one at a time on each, answers them through the
// router, and hands an accepted upgrade's connection to a session task of
// its own, which it then forgets.
//
// Shutting down is graceful: the listener stops accepting, connections
// waiting for their next request are closed, and a request already begun is
// answered first. Sessions are not waited for: they end with the runtime.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/session/run.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::agent::server {

struct ServerLimits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t body_bytes = 64 * 1024;
  // After shutdown began, how long an exchange already under way may still
  // take; a client that stalls mid-request cannot hold the agent up.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(10);
  // How long a request may take to arrive once its first byte has: a
  // client that sends its header a byte at a time cannot hold a connection
  // for ever.
  std::chrono::steady_clock::duration request_read = std::chrono::seconds(30);
  // How long a connection that has not upgraded may wait for its next
  // request before it is closed. A browser opens its WebSocket at once.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
  // After an accept fails for want of resources, how long to wait before
  // the next one.
  std::chrono::steady_clock::duration accept_backoff = std::chrono::seconds(1);
  session::Limits session;
};

// The runtime as the server uses it: `io` is the event loop (the listener
// must run on a strand of it); `blocking` takes the blocking work and
// outlives every session. Each connection, and the session it may become,
// runs where `connection` says (the runtime's loops of one thread each);
// it must be set.
struct Executors {
  boost::asio::any_io_executor io;
  Blocking& blocking;
  std::function<boost::asio::any_io_executor()> connection;
};

// A listener on 127.0.0.1 at `port`, on a strand of `io`. Any failure to
// bind is the four-line could-not-bind text over the system's error.
Result<boost::asio::ip::tcp::acceptor> bind_browser_listener(const boost::asio::any_io_executor& io, std::uint16_t port);

// Serves the router over `state` on `listener` until `shutdown` completes,
// then shuts down gracefully and returns success. The accepting and the
// wait for `shutdown` run on the listener's strand, whatever awaits this.
// An accept failure that retrying cannot cure is returned as the error.
// The sessions' log lines (a denied key, a greeting answered too late) go
// to `log`.
boost::asio::awaitable<Status> serve(boost::asio::ip::tcp::acceptor& listener, Executors executors,
                                     std::shared_ptr<const daemon::AgentState> state,
                                     boost::asio::awaitable<void> shutdown, std::FILE* log, ServerLimits limits = {});

}  // namespace nimbrel::agent::server
