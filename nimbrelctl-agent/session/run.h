#pragma once
// One browser session on its WebSocket, from the upgrade to the close: the
// welcome, then a loop that waits on two sources at once, the website's
// messages and the agent's fleet events, answering the one and forwarding
// the other once the website is greeted.
//
// The loop handles one message at a time: it reads the next only after
// every reply to the last one is sent, so while a long request runs, fleet
// events wait in the session's receiver (and past 256 the oldest are lost).
// A refused session sends its replies and a close frame and reads nothing
// more. Nothing about a session's end is reported or logged, but for one:
// a session closed because its hello, which lists the recipes, was not
// answered within the greeting's time.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/server/router.h"
#include "nimbrelctl-agent/session/session.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent::session {

namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// The largest message a website may send, after joining fragments.
inline constexpr std::size_t kMaxMessageBytes = 65'536;

struct Limits {
  // How long the opening handshake, and a closing one this side starts, may
  // take before the connection is simply dropped.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  // How long a session may go without a hello that greets it; a website
  // sends its hello right after the welcome.
  std::chrono::steady_clock::duration greeting = std::chrono::seconds(30);
};

// Accepts the upgrade that `request` asked for on `stream` (the router has
// let it through) and runs the session until it ends. Disk work goes to
// `blocking`, which must outlive the session. The session's log lines go
// to `log`, one whole line per write.
boost::asio::awaitable<void> run_session(beast::tcp_stream stream, server::Request request,
                                         std::shared_ptr<const daemon::AgentState> state, Blocking& blocking,
                                         std::FILE* log, Limits limits = {});

// Writes `reply` as one text message and waits until it is handed to the
// socket; "sending a reply" over the socket's error. A message is written
// into `scratch`, whose room is kept from one reply to the next; a listing
// goes out from the bytes every session shares, uncopied.
boost::asio::awaitable<Status> send_reply(WebSocket& socket, std::string& scratch, const Reply& reply);
boost::asio::awaitable<Status> send_reply(WebSocket& socket, std::string& scratch,
                                          const protocol::msg::ServerMsg& message);

}  // namespace nimbrel::agent::session
