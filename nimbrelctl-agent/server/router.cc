/*
 * Decides what one HTTP request gets from the parsed request, the peer's address and the port
 * alone, keeping no state between calls. route puts its checks in a fixed order and stops at the
 * first that refuses, so a malformed handshake is reported before the peer or the origin is looked
 * at. A refusal is a plain Answer value, which render turns into a response using the version,
 * method and keep-alive wish of the request it belongs to.
 */
#include "nimbrelctl-agent/server/router.h"

#include <boost/beast/http/rfc7230.hpp>

#include "nimbrelctl-agent/server/guard.h"

namespace nimbrel::agent::server {

namespace {

Answer client_error(http::status status, std::string body) {
  return Answer{.status = status, .body = std::move(body), .plain_text = true, .allow = std::nullopt};
}

// Without a '?' find returns npos and substr keeps the whole target. "/ws?x=1" gives "/ws", while
// "/ws/" stays as it is and misses the route.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The first value of `field`, as the guard reads header values.
std::optional<std::string_view> first_readable(const Request& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return guard::readable(it->value());
}

// Beast's token comparison ignores case, so "Connection: keep-alive, Upgrade" satisfies the token
// "upgrade".
bool has_token(const Request& request, http::field field, std::string_view token) {
  // Every occurrence counts: a list may be split over repeated headers.
  for (auto [it, end] = request.equal_range(field); it != end; ++it)
    if (http::token_list(it->value()).exists(token)) return true;
  return false;
}

}  // namespace

std::optional<Answer> upgrade_problem(const Request& request) {
  if (request.method() != http::verb::get) {
    Answer answer = client_error(http::status::method_not_allowed, "a WebSocket upgrade must be a GET request");
    answer.allow = "GET";
    return answer;
  }
  if (!has_token(request, http::field::connection, "upgrade"))
    return client_error(http::status::bad_request, "the Connection header does not name upgrade");
  if (!has_token(request, http::field::upgrade, "websocket"))
    return client_error(http::status::bad_request, "the Upgrade header does not name websocket");
  auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13")
    return client_error(http::status::bad_request, "the Sec-WebSocket-Version header is not 13");
  auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end() || key->value().empty())
    return client_error(http::status::bad_request, "the Sec-WebSocket-Key header is missing");
  // Tested last, so an HTTP/1.0 request with a wrong header gets 400, and 426 is left for one
  // whose headers are all good.
  if (request.version() != 11)
    return client_error(http::status::upgrade_required, "only an HTTP/1.1 connection can be upgraded");
  return std::nullopt;
}

Decision route(const Request& request, const boost::asio::ip::address& peer, std::uint16_t port, bool dev_origins) {
  if (path_of(request.target()) != kRoute) return Answer{};
  const http::verb method = request.method();
  // HEAD gets past this test and is refused by upgrade_problem, whose Allow names GET alone; a
  // POST stops here.
  if (method != http::verb::get && method != http::verb::head)
    return Answer{.status = http::status::method_not_allowed, .body = {}, .plain_text = false, .allow = "GET,HEAD"};
  if (auto problem = upgrade_problem(request)) return *problem;
  if (!guard::is_loopback(peer)) return client_error(http::status::forbidden, "not a loopback connection");
  auto refusal = guard::check(first_readable(request, http::field::origin), first_readable(request, http::field::host),
                              port, dev_origins);
  if (refusal) return client_error(http::status::forbidden, guard::text(*refusal));
  return Upgrade{};
}

Response render(const Answer& answer, const Request& request) {
  Response response(answer.status, request.version());
  if (answer.plain_text) response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (answer.allow) response.set(http::field::allow, *answer.allow);
  if (request.method() != http::verb::head) response.body() = answer.body;
  // Taken from the answer, not from the response's body, which stays empty for HEAD: a refused
  // HEAD on /ws still announces the 41 bytes of its text.
  response.content_length(answer.body.size());
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace nimbrel::agent::server
