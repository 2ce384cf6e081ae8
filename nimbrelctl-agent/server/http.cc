#include "nimbrelctl-agent/server/http.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/server/router.h"
#include "nimbrelctl-agent/spawn.h"

namespace nimbrel::agent::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// One accepted connection. Its coroutine and everything posted to it run on
// the connection's own strand, so the flags need no lock.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), drain_timer(stream.get_executor()) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  asio::steady_timer drain_timer;
  bool idle = false;      // waiting for a request to begin
  bool draining = false;  // answer the exchange under way, then close
  bool done = false;      // closed, or handed to a session
};

// The connections that have not ended or been handed to a session, so that
// a shutdown can close the idle ones and wait for the rest.
class Tracker {
 public:
  explicit Tracker(const asio::any_io_executor& executor) : empty_(executor, 1) {}

  // False once draining: the connection is closed without being served.
  bool add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    live_.emplace(conn.get(), conn);
    return true;
  }

  void remove(const Connection* conn) {
    std::lock_guard lock(mu_);
    live_.erase(conn);
    if (draining_ && live_.empty()) empty_.try_send(error_code{});
  }

  // Closes the idle connections and gives each exchange under way `deadline`
  // to finish.
  void drain(std::chrono::steady_clock::duration deadline) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mu_);
      draining_ = true;
      for (auto& [raw, weak] : live_)
        if (auto conn = weak.lock()) conns.push_back(std::move(conn));
      if (live_.empty()) empty_.try_send(error_code{});
    }
    for (auto& conn : conns) {
      auto executor = conn->stream.get_executor();
      asio::post(executor, [conn, deadline] {
        if (conn->done) return;
        conn->draining = true;
        error_code ignored;
        if (conn->idle) {
          conn->stream.socket().cancel(ignored);
          return;
        }
        conn->drain_timer.expires_after(deadline);
        conn->drain_timer.async_wait([conn](error_code expired) {
          error_code ignored_too;
          if (!expired && !conn->done) conn->stream.socket().close(ignored_too);
        });
      });
    }
  }

  asio::awaitable<void> drained() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (live_.empty()) co_return;
      }
      co_await empty_.async_receive(kUseTuple);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  asio::experimental::concurrent_channel<void(error_code)> empty_;
};

bool is_http_error(const error_code& ec) {
  return &ec.category() == &beast::http::make_error_code(beast::http::error::bad_method).category();
}

// A request the parser refused: answered once, then the connection closes.
http::status unreadable_status(const error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<Tracker> tracker,
                                     std::shared_ptr<const daemon::AgentState> state, Blocking& blocking,
                                     std::FILE* log, ServerLimits limits) {
  struct Leave {
    ~Leave() { tracker->remove(conn); }
    Tracker* tracker;
    const Connection* conn;
  } leave{tracker.get(), conn.get()};

  error_code ec;
  const auto peer = conn->stream.socket().remote_endpoint(ec);
  if (ec) co_return;

  for (;;) {
    if (conn->buffer.size() == 0) {
      if (conn->draining) break;
      conn->idle = true;
      asio::steady_timer idle_for(conn->stream.get_executor(), limits.idle);
      auto waited = co_await (conn->stream.socket().async_wait(tcp::socket::wait_read, kUseTuple) ||
                              idle_for.async_wait(kUseTuple));
      conn->idle = false;
      if (waited.index() != 0 || std::get<0>(std::get<0>(waited)) || conn->draining) break;
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    conn->stream.expires_after(limits.request_read);
    auto [read_error, read] = co_await http::async_read(conn->stream, conn->buffer, parser, kUseTuple);
    conn->stream.expires_never();
    (void)read;
    if (read_error) {
      if (read_error != http::error::end_of_stream && is_http_error(read_error)) {
        Response refusal(unreadable_status(read_error), 11);
        refusal.keep_alive(false);
        refusal.content_length(0);
        co_await http::async_write(conn->stream, refusal, kUseTuple);
      }
      break;
    }

    Request request = parser.release();
    Decision decision = route(request, peer.address(), state->port, state->dev_origins);
    if (std::holds_alternative<Upgrade>(decision)) {
      conn->done = true;
      conn->drain_timer.cancel();
      auto executor = conn->stream.get_executor();
      // The session owns the connection from here; nobody waits for it.
      agent::spawn(executor,
                   session::run_session(std::move(conn->stream), std::move(request), std::move(state), blocking, log,
                                        limits.session),
                   "serving a browser session", log);
      co_return;
    }

    Response response = render(std::get<Answer>(decision), request);
    if (conn->draining) response.keep_alive(false);
    auto [write_error, written] = co_await http::async_write(conn->stream, response, kUseTuple);
    (void)written;
    if (write_error || !response.keep_alive()) break;
  }

  conn->done = true;
  conn->drain_timer.cancel();
  error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
}

// Failures of one incoming connection: the next accept is fine.
bool connection_failed(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category());
}

// The machine is short of descriptors or memory for a while.
bool resources_short(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<Status> accept_loop(tcp::acceptor& listener, Executors executors, std::shared_ptr<Tracker> tracker,
                                    std::shared_ptr<const daemon::AgentState> state, std::FILE* log,
                                    ServerLimits limits) {
  for (;;) {
    const asio::any_io_executor home = executors.connection();
    auto [ec, socket] = co_await listener.async_accept(home, kUseTuple);
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec && connection_failed(ec)) continue;
    if (ec && resources_short(ec)) {
      asio::steady_timer backoff(co_await asio::this_coro::executor, limits.accept_backoff);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    if (ec) co_return fail(Error(ec.message(), ErrorKind::Io).context("accepting a connection"));

    auto conn = std::make_shared<Connection>(std::move(socket));
    if (!tracker->add(conn)) continue;
    auto executor = conn->stream.get_executor();
    agent::spawn(executor, run_connection(conn, tracker, state, executors.blocking, log, limits),
                 "serving a browser connection", log);
  }
}

// On the listener's strand (see serve).
asio::awaitable<Status> serve_on_strand(tcp::acceptor& listener, Executors executors,
                                        std::shared_ptr<const daemon::AgentState> state,
                                        asio::awaitable<void> shutdown, std::FILE* log, ServerLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  // The shared loop's executor, not the strand's: the last connection to
  // end, on a loop of its own, may be the one that lets the tracker go.
  auto tracker = std::make_shared<Tracker>(executors.io);
  auto first = co_await (accept_loop(listener, executors, tracker, state, log, limits) || std::move(shutdown));
  error_code ignored;
  listener.close(ignored);
  Status result;
  if (first.index() == 0) result = std::move(std::get<0>(first));
  tracker->drain(limits.drain);
  co_await tracker->drained();
  co_return result;
}

}  // namespace

asio::awaitable<Status> serve(tcp::acceptor& listener, Executors executors,
                              std::shared_ptr<const daemon::AgentState> state, asio::awaitable<void> shutdown,
                              std::FILE* log, ServerLimits limits) {
  // The accept loop and the wait for the shutdown race each other, and the
  // one that ends first cancels the other. Run on the shared loop, the two
  // could run on two threads at once: a cancellation sent while the accept
  // loop was between one connection and its next accept found no operation
  // to cancel, and the loop then waited for a connection that never came,
  // so ctrl-c never ended the agent. On the strand they take turns.
  co_return co_await asio::co_spawn(
      listener.get_executor(),
      serve_on_strand(listener, std::move(executors), std::move(state), std::move(shutdown), log, limits),
      asio::use_awaitable);
}

Result<asio::ip::tcp::acceptor> bind_browser_listener(const asio::any_io_executor& io, std::uint16_t port) {
  using asio::ip::tcp;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  tcp::acceptor listener(asio::make_strand(io));
  boost::system::error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(Error::from_errno(ec.value())
                    .context(fmt::format(
                        "could not bind 127.0.0.1:{} — an agent is already listening there.\n"
                        "  If you meant to upgrade it, `nimbrelctl agent install` now replaces\n"
                        "  a running service in place. If you started one by hand, stop that\n"
                        "  process first, or pass `--port` to run a second one alongside it.",
                        port)));
  listener.local_endpoint(ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return listener;
}

}  // namespace nimbrel::agent::server
