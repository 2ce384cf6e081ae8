#pragma once
// What the browser channel answers one HTTP request, decided without a
// socket: the only route is /ws, whose GET becomes a WebSocket once the
// upgrade is well formed, the peer is loopback and the guard lets it pass.
// Every refusal is answered here; an accepted upgrade is left to the server,
// which hands the connection to a session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace nimbrel::agent::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kRoute = "/ws";

// An answer that ends the exchange.
struct Answer {
  http::status status = http::status::not_found;
  std::string body;
  bool plain_text = false;                   // the body is text/plain; charset=utf-8
  std::optional<std::string_view> allow;     // the Allow header
  bool operator==(const Answer&) const = default;
};
// Accept the WebSocket upgrade and start a session.
struct Upgrade {
  bool operator==(const Upgrade&) const = default;
};
using Decision = std::variant<Answer, Upgrade>;

// The answer to a request for /ws that is no well-formed WebSocket opening
// handshake: 405 for a method other than GET (HEAD included), 400 for a
// missing or wrong header, 426 for a request that cannot be upgraded (not
// HTTP/1.1). Nothing for a good one.
std::optional<Answer> upgrade_problem(const Request& request);

// In this order, the first refusal deciding: the route (404 elsewhere, 405
// with Allow: GET,HEAD for other methods on /ws), the handshake, the peer
// (403 "not a loopback connection"), then the Host and Origin guard for the
// browser port `port` (403 with the refusal's text).
Decision route(const Request& request, const boost::asio::ip::address& peer, std::uint16_t port, bool dev_origins);

// The response that carries `answer`, in the request's HTTP version. Its
// body is left out for a HEAD request.
Response render(const Answer& answer, const Request& request);

}  // namespace nimbrel::agent::server
