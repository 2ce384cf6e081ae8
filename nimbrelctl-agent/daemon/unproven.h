#pragma once
// An accepted connection on a peer port, from its accept until it proves
// itself: its place among the admitted connections (admission.h) and the
// one timer that every step of that time races. A pinned caller proves
// itself by completing its TLS handshake; any other, by then offering its
// half of a pairing's code exchange, since anyone may complete a handshake
// while a code waits. The timer runs out at the handshake deadline, or at
// once when a newer connection takes this one's place, which then ends
// whatever step it is in.
//
// Both listeners of the peer port use it: the agent's, and `agent pair`'s.
// A caller's first bytes have a deadline of their own, much shorter than
// the handshake's, since a real peer speaks the moment it has connected
// and only a caller that means to hold a place stays silent.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "nimbrelctl-agent/daemon/admission.h"
#include "nimbrelctl-agent/peer/deadline.h"

namespace nimbrel::agent::daemon {

class Unproven {
 public:
  // Admits the caller of `socket`, just accepted, with its handshake due
  // `handshake` from now; the timer lives on the socket's executor, where
  // the connection's steps run. Nothing when the caller has already gone,
  // or when its greeting is over the budget (admission.h); the connection
  // is then to be closed at once, having cost nothing yet.
  static std::optional<Unproven> admit(Admission& admission, boost::asio::ip::tcp::socket& socket,
                                       std::chrono::milliseconds handshake);

  // Whether the caller sends something within `first_bytes` from now, and
  // before the deadline. A caller that hung up without a word, or was
  // dropped, did not. Until this is asked the connection is not judged
  // silent; once it spoke it is dropped to make room only when no silent
  // one is left.
  boost::asio::awaitable<bool> spoke(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds first_bytes);

  // `step`'s result, or nothing when the deadline passes or the connection
  // is dropped first.
  template <class T>
  boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> step) {
    return peer::before(*deadline_, std::move(step));
  }

  // It proved itself: the connection no longer counts, and can no
  // longer be dropped to make room.
  void proved();

  // Whether the deadline has passed or the connection was dropped.
  bool over() const;

  // Where the caller called from, as it was when admitted: an IPv4 caller
  // of a dual-stack socket as IPv4.
  const boost::asio::ip::address& from() const { return from_; }

 private:
  Unproven(Admission::Ticket ticket, std::shared_ptr<boost::asio::steady_timer> deadline,
           boost::asio::ip::address from)
      : ticket_(std::move(ticket)), deadline_(std::move(deadline)), from_(std::move(from)) {}

  Admission::Ticket ticket_;
  std::shared_ptr<boost::asio::steady_timer> deadline_;
  boost::asio::ip::address from_;
};

}  // namespace nimbrel::agent::daemon
