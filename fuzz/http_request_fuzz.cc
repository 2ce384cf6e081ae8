// Whatever a local process sends the browser port is read as one HTTP request
// and judged by the router: it must never crash, and it must never let an
// upgrade through that the guard would refuse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/parser.hpp>

#include "nimbrelctl-agent/server/guard.h"
#include "nimbrelctl-agent/server/router.h"

namespace {

namespace http = boost::beast::http;
namespace server = nimbrel::agent::server;
namespace guard = nimbrel::agent::server::guard;

// The accepted Host strings in the fuzz entry point spell this number out, so the two must change
// together.
constexpr std::uint16_t kPort = 34333;

// An absent header gives nullopt, which keeps it apart from one sent empty; of a repeated header,
// only the first is looked at.
std::optional<std::string_view> first(const server::Request& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return guard::readable(it->value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024);
  // Without this, put stops at the end of the header and leaves the body for another call.
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_done() && used < size) {
    std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (n == 0) break;
    used += n;
  }
  // With Content-Length 10 and 3 body bytes, the loop uses up the input without an error; put_eof
  // then reports the message as partial and the input is dropped. Empty input skips this call and
  // leaves at the next test.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const server::Request& request = parser.get();

  const boost::asio::ip::address peers[] = {
      boost::asio::ip::make_address("127.0.0.1"),
      boost::asio::ip::make_address("::1"),
      boost::asio::ip::make_address("10.0.0.1"),
      boost::asio::ip::make_address("::ffff:127.0.0.1"),
  };
  for (const auto& peer : peers) {
    for (bool dev : {false, true}) {
      server::Decision decision = server::route(request, peer, kPort, dev);
      if (const auto* answer = std::get_if<server::Answer>(&decision)) {
        // The response is not looked at; rendering runs only so that a crash in it shows.
        server::Response response = server::render(*answer, request);
        if (answer->status == http::status::forbidden && answer->body.empty()) std::abort();
        continue;
      }
      // An upgrade must have passed every check.
      if (!guard::is_loopback(peer)) std::abort();
      if (server::upgrade_problem(request)) std::abort();
      if (guard::check(first(request, http::field::origin), first(request, http::field::host), kPort, dev))
        std::abort();
      // Compared with literals, not through the guard, so a guard that grew too lax would still be
      // caught. A missing Host reads as empty and aborts too, in dev mode as well.
      const std::string_view host = request[http::field::host];
      if (host != "127.0.0.1:34333" && host != "localhost:34333" && host != "[::1]:34333") std::abort();
    }
  }
  return 0;
}
