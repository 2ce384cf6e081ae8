#include "nimbrelctl-agent/daemon/unproven.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::agent::daemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Whether bytes from the caller are waiting to be read.
bool waiting(tcp::socket& socket) {
  boost::system::error_code unknown;
  return socket.available(unknown) > 0 && !unknown;
}

}  // namespace

std::optional<Unproven> Unproven::admit(Admission& admission, tcp::socket& socket,
                                        std::chrono::milliseconds handshake) {
  boost::system::error_code gone;
  const tcp::endpoint from = socket.remote_endpoint(gone);
  if (gone) return std::nullopt;
  const tcp::endpoint local = socket.local_endpoint(gone);
  if (gone) return std::nullopt;
  if (!admission.may_greet(from.address(), local.address(), std::chrono::steady_clock::now())) return std::nullopt;
  auto deadline = std::make_shared<asio::steady_timer>(socket.get_executor(), handshake);
  // Run where the connection runs: its steps and their timers are not to be
  // touched from the thread that admitted the newcomer. A deadline moved to
  // now also ends a step that has not begun yet.
  auto drop = [weak = std::weak_ptr<asio::steady_timer>(deadline), where = socket.get_executor()] {
    asio::post(where, [weak] {
      if (auto timer = weak.lock()) timer->expires_after(asio::steady_timer::duration::zero());
    });
  };
  Admission::Ticket ticket = admission.admit(from.address(), std::move(drop));
  // A real caller speaks as soon as it has connected: its first bytes are
  // often here already.
  if (waiting(socket)) ticket.listened(true);
  asio::ip::address caller = from.address();
  if (caller.is_v6() && caller.to_v6().is_v4_mapped())
    caller = asio::ip::make_address_v4(asio::ip::v4_mapped, caller.to_v6());
  return Unproven(std::move(ticket), std::move(deadline), std::move(caller));
}

asio::awaitable<bool> Unproven::spoke(tcp::socket& socket, std::chrono::milliseconds first_bytes) {
  // However long after the accept this first runs, the caller counts as
  // silent only from now.
  ticket_.listened(waiting(socket));
  asio::steady_timer first(socket.get_executor(), first_bytes);
  auto readable = co_await before(
      peer::before(first, socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable))));
  if (!readable || !*readable || std::get<0>(**readable)) co_return false;
  // The end of the stream is readable too.
  char byte;
  boost::system::error_code ec;
  const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec || peeked != 1) co_return false;
  ticket_.listened(true);
  co_return true;
}

void Unproven::proved() { ticket_.release(); }

bool Unproven::over() const { return deadline_->expiry() <= asio::steady_timer::clock_type::now(); }

}  // namespace nimbrel::agent::daemon
