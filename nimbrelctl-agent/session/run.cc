#include "nimbrelctl-agent/session/run.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "nimbrelctl-agent/events.h"
#include "nimbrelctl-agent/session/session.h"
#include "nimbrelctl-core/io/write_out.h"

namespace nimbrel::agent::session {

namespace asio = boost::asio;
namespace websocket = beast::websocket;
using boost::system::error_code;
using protocol::msg::ServerMsg;

namespace {

using EventReceiver = events::Receiver<ServerMsg>;

// What one read of the socket produced.
struct SocketInput {
  error_code error;
  bool binary = false;
  std::string data;
};

// The socket and what its pending read fills in. Shared with that read's
// completion, which may come after the session's loop has ended (the
// connection then closes under it); the receiver lives here too, so that
// completion can always ring its doorbell.
struct Connection {
  Connection(beast::tcp_stream stream, EventReceiver events)
      : socket(std::move(stream)), events(std::move(events)), greeting(socket.get_executor()) {}

  WebSocket socket;
  EventReceiver events;
  boost::asio::steady_timer greeting;  // closes a session that never greets
  bool greeted = false;
  // A message is being answered before the greeting: the hello, whose
  // answer lists the recipes.
  bool greeting_answered = false;
  beast::flat_buffer buffer;
  std::string scratch;               // the text of the reply being sent
  std::optional<SocketInput> input;  // a finished read not yet handled
  bool reading = false;
};

void start_read(const std::shared_ptr<Connection>& conn) {
  conn->reading = true;
  conn->socket.async_read(conn->buffer, [conn](error_code ec, std::size_t) {
    conn->reading = false;
    conn->input = SocketInput{ec, conn->socket.got_binary(), beast::buffers_to_string(conn->buffer.data())};
    conn->buffer.consume(conn->buffer.size());
    conn->events.wake();
  });
}

using SessionInput = std::variant<ServerMsg, events::Lagged, events::Closed, SocketInput>;

// One wait on both sources. On every wake-up the source looked at first is
// chosen at random, so a flood on either side cannot starve the other.
asio::awaitable<SessionInput> select_session_input(Connection& conn, std::minstd_rand& random) {
  for (;;) {
    const bool events_first = (random() & 1u) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == events_first) {
        auto got = conn.events.try_recv();
        if (auto* message = std::get_if<ServerMsg>(&got)) co_return SessionInput(std::move(*message));
        if (auto* lag = std::get_if<events::Lagged>(&got)) co_return SessionInput(*lag);
        if (std::holds_alternative<events::Closed>(got)) co_return SessionInput(events::Closed{});
      } else if (conn.input) {
        SocketInput input = std::move(*conn.input);
        conn.input.reset();
        co_return SessionInput(std::move(input));
      }
    }
    co_await conn.events.wait();
  }
}

// A close frame with no status code and no reason; whether it gets through
// does not matter.
asio::awaitable<void> close_session(Connection& conn) {
  const websocket::close_reason no_status;
  co_await conn.socket.async_close(no_status, asio::as_tuple(asio::use_awaitable));
}

enum class After { Continue, Close, End };

// Sends every reply in order, then writes the log lines; a failed send drops
// the rest and ends the session without a close frame (and without the log
// lines).
asio::awaitable<After> send_answer(Connection& conn, Session& session, const Answer& answer, std::FILE* log) {
  for (const Reply& reply : answer.replies) {
    Status sent = co_await send_reply(conn.socket, conn.scratch, reply);
    if (!sent) co_return After::End;
  }
  for (const std::string& line : answer.log) fmt::print(log, "{}\n", line);
  std::fflush(log);
  co_return session.greeting() == Greeting::Refused ? After::Close : After::Continue;
}

asio::awaitable<void> loop(std::shared_ptr<Connection> conn, Session& session, std::FILE* log) {
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    if (!conn->reading && !conn->input) start_read(conn);
    SessionInput input = co_await select_session_input(*conn, random);

    if (auto* event = std::get_if<ServerMsg>(&input)) {
      if (session.greeting() != Greeting::Greeted) continue;
      Status sent = co_await send_reply(conn->socket, conn->scratch, *event);
      if (!sent) co_return co_await close_session(*conn);
      continue;
    }
    // Missed events are skipped without notice; the next look gives the
    // oldest one still held.
    if (std::holds_alternative<events::Lagged>(input)) continue;
    if (std::holds_alternative<events::Closed>(input)) co_return co_await close_session(*conn);

    SocketInput& got = std::get<SocketInput>(input);
    // The end of the socket, an error, a message over the limit, text that
    // is not UTF-8, a protocol violation, or the website's close frame.
    if (got.error) co_return co_await close_session(*conn);

    After after = After::Continue;
    if (got.binary) {
      // A failure to send this refusal changes nothing: the session closes.
      const Replies replies = session.on_binary();
      for (const Reply& reply : replies) co_await send_reply(conn->socket, conn->scratch, reply);
      after = After::Close;
    } else {
      conn->greeting_answered = session.greeting() == Greeting::Fresh;
      const Answer answer = co_await session.on_text(got.data);
      conn->greeting_answered = false;
      after = co_await send_answer(*conn, session, answer, log);
    }
    if (session.greeting() == Greeting::Greeted && !conn->greeted) {
      conn->greeted = true;
      conn->greeting.cancel();
    }
    if (after == After::End) co_return;
    if (after == After::Close) co_return co_await close_session(*conn);
  }
}

// The log line of a session closed because its hello was not answered
// within `limit`.
std::string slow_greeting_line(std::chrono::steady_clock::duration limit) {
  return fmt::format(
      "nimbrelctl agent: closed a website's session: its greeting was not answered within {:g}s, because listing "
      "the recipes of the registries took longer. Fewer recipes list faster: remove a registry you do not need with "
      "`nimbrelctl registry remove NAME`",
      std::chrono::duration<double>(limit).count());
}

template <class Buffers>
asio::awaitable<Status> send_text(WebSocket& socket, const Buffers& text) {
  socket.text(true);
  auto [ec, written] = co_await socket.async_write(text, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) co_return fail(Error(ec.message(), ErrorKind::Io).context("sending a reply"));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> send_reply(WebSocket& socket, std::string& scratch, const ServerMsg& message) {
  scratch.clear();
  protocol::msg::write_server_msg(scratch, message);
  co_return co_await send_text(socket, asio::buffer(scratch));
}

asio::awaitable<Status> send_reply(WebSocket& socket, std::string& scratch, const Reply& reply) {
  if (const auto* message = std::get_if<ServerMsg>(&reply)) co_return co_await send_reply(socket, scratch, *message);
  const auto& listing = std::get<RecipesText>(reply);
  const std::array<asio::const_buffer, 3> parts{asio::buffer(listing.head), asio::buffer(*listing.recipes),
                                                asio::buffer(listing.tail)};
  co_return co_await send_text(socket, parts);
}

asio::awaitable<void> run_session(beast::tcp_stream stream, server::Request request,
                                  std::shared_ptr<const daemon::AgentState> state, Blocking& blocking, std::FILE* log,
                                  Limits limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(stream), state->events.subscribe(executor));
  WebSocket& socket = conn->socket;
  beast::get_lowest_layer(socket).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limits.handshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  socket.read_message_max(kMaxMessageBytes);
  socket.auto_fragment(false);

  auto [accepted] = co_await socket.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;

  // The socket goes from under a session still ungreeted when the time is
  // up; its pending read then ends the loop as a closed connection would.
  conn->greeting.expires_after(limits.greeting);
  conn->greeting.async_wait([weak = std::weak_ptr<Connection>(conn), log, limit = limits.greeting](error_code ec) {
    auto owner = weak.lock();
    if (ec || !owner || owner->greeted) return;
    // A website that said nothing is no news; one whose hello could not be
    // answered in time is, and the user can act on it.
    if (owner->greeting_answered) core::io::write_out(log, slow_greeting_line(limit) + "\n");
    error_code ignored;
    beast::get_lowest_layer(owner->socket).socket().close(ignored);
  });

  const core::io::Clock& clock = state->clock;
  Session session(std::move(state), blocking, clock, log);
  const ServerMsg welcome = protocol::msg::welcome();
  Status greeted = co_await send_reply(socket, conn->scratch, welcome);
  if (greeted) co_await loop(conn, session, log);
  // Whatever ended the session, the connection goes with it, and with it
  // any read still pending.
  conn->greeting.cancel();
  error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
}

}  // namespace nimbrel::agent::session
