/*
 * Checks how server::route judges an HTTP request and how server::render turns a refusal into a
 * response, with no socket involved. Req describes a well-formed WebSocket upgrade; with() and the
 * small factories change one part of it, and build() makes the server::Request. Table rows pair
 * such a request with a peer address and state the expected Decision: an Upgrade, or an Answer
 * with its status, body and Allow value. Rows that break two rules at once pin which check answers
 * first.
 */
#include "nimbrelctl-agent/server/router.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "nimbrelctl-agent/server/guard.h"
#include "tests/support/case_names.h"

namespace {

namespace server = nimbrel::agent::server;
namespace http = boost::beast::http;
using boost::asio::ip::make_address;
using std::nullopt;

// The default Host header below spells out the same port, so the two have to change together.
constexpr std::uint16_t kPort = 34333;

struct Req {
  http::verb method = http::verb::get;
  std::string target = "/ws";
  unsigned version = 11;
  std::map<std::string, std::string> headers = {
      {"Host", "127.0.0.1:34333"},
      {"Origin", std::string(server::guard::kWebOrigin)},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  // Works on a copy, so calls can be chained and good() stays whole. Nothing as the value removes
  // the header, which is a different case from sending it empty.
  Req with(std::string name, std::optional<std::string> value) const {
    Req copy = *this;
    if (value)
      copy.headers[name] = *value;
    else
      copy.headers.erase(name);
    return copy;
  }
  // The map holds one value per name and set() replaces, so a built request has no repeated
  // headers. The map tells upper from lower case but set() does not: spell names as in the
  // defaults, or two entries end up as one field.
  server::Request build() const {
    server::Request r(method, target, version);
    for (const auto& [k, v] : headers) r.set(k, v);
    return r;
  }
};

Req good() { return Req{}; }
Req method(http::verb v) {
  Req r;
  r.method = v;
  return r;
}
Req target(std::string t) {
  Req r;
  r.target = std::move(t);
  return r;
}
Req version(unsigned v) {
  Req r;
  r.version = v;
  return r;
}

struct RouteCase {
  std::string name;
  Req request;
  std::string peer;
  // Nothing: upgraded.
  std::optional<http::status> status;
  // Nothing skips the check, while "" demands an empty body.
  std::optional<std::string> body;  // checked when given
  // Nothing skips the check too; it does not demand that the header be absent.
  std::optional<std::string> allow;
};

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, AnswersInItsOrder) {
  const RouteCase& c = GetParam();
  server::Decision d = server::route(c.request.build(), make_address(c.peer), kPort, false);
  if (!c.status) {
    EXPECT_TRUE(std::holds_alternative<server::Upgrade>(d));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<server::Answer>(d));
  const auto& a = std::get<server::Answer>(d);
  EXPECT_EQ(a.status, *c.status);
  if (c.body) {
    EXPECT_EQ(a.body, *c.body);
  }
  if (c.allow) {
    // Comparing optionals makes a missing Allow a plain mismatch, with nothing dereferenced.
    EXPECT_EQ(a.allow, std::optional<std::string_view>(*c.allow));
  }
}

const std::string kLoop = "127.0.0.1";
const std::string kLan = "10.1.2.3";

INSTANTIATE_TEST_SUITE_P(
    Table, Route,
    ::testing::Values(
        RouteCase{"good upgrade", good(), kLoop, nullopt, nullopt, nullopt},
        RouteCase{"good upgrade from ipv6 loopback", good(), "::1", nullopt, nullopt, nullopt},
        RouteCase{"query string still routes", target("/ws?x=1"), kLoop, nullopt, nullopt, nullopt},
        RouteCase{"root", target("/"), kLoop, http::status::not_found, "", nullopt},
        RouteCase{"other path", target("/ws/"), kLoop, http::status::not_found, "", nullopt},
        RouteCase{"other path from a lan peer", target("/x"), kLan, http::status::not_found, "", nullopt},
        RouteCase{"post", method(http::verb::post), kLoop, http::status::method_not_allowed, "", "GET,HEAD"},
        RouteCase{"delete", method(http::verb::delete_), kLan, http::status::method_not_allowed, "", "GET,HEAD"},
        RouteCase{"head is the upgrade's refusal", method(http::verb::head), kLoop, http::status::method_not_allowed,
             nullopt, "GET"},
        RouteCase{"no connection upgrade", good().with("Connection", "keep-alive"), kLoop, http::status::bad_request,
             nullopt, nullopt},
        RouteCase{"no upgrade header", good().with("Upgrade", nullopt), kLoop, http::status::bad_request, nullopt,
             nullopt},
        RouteCase{"version 12", good().with("Sec-WebSocket-Version", "12"), kLoop, http::status::bad_request, nullopt,
             nullopt},
        RouteCase{"no key", good().with("Sec-WebSocket-Key", nullopt), kLoop, http::status::bad_request, nullopt,
             nullopt},
        RouteCase{"http 1.0", version(10), kLoop, http::status::upgrade_required, nullopt, nullopt},
        RouteCase{"plain get from a lan peer is an upgrade error",
             good().with("Connection", nullopt).with("Upgrade", nullopt), kLan, http::status::bad_request, nullopt,
             nullopt},
        RouteCase{"lan peer", good(), kLan, http::status::forbidden, "not a loopback connection", nullopt},
        RouteCase{"ipv4 mapped loopback", good(), "::ffff:127.0.0.1", http::status::forbidden,
             "not a loopback connection", nullopt},
        RouteCase{"guard refusal", good().with("Host", "rebind.test:34333"), kLoop, http::status::forbidden,
             "host `rebind.test:34333` is not this agent's loopback address (possible DNS rebinding)", nullopt},
        RouteCase{"unreadable origin is absent", good().with("Origin", "https://nimbr\xc3\xa9l.ai"), kLoop,
             http::status::forbidden,
             "no Origin header; refusing a connection whose origin cannot be established", nullopt}),
    nimbrel::testing::NameBy<&RouteCase::name>{});

TEST(Route, TheFirstOfRepeatedHeadersCounts) {
  server::Request r = good().build();
  // insert() adds a second Host after the first, where set() would have replaced it.
  r.insert(http::field::host, "evil.test:34333");
  EXPECT_TRUE(std::holds_alternative<server::Upgrade>(server::route(r, make_address(kLoop), kPort, false)));

  server::Request first_bad = good().with("Host", "evil.test:34333").build();
  first_bad.insert(http::field::host, "127.0.0.1:34333");
  EXPECT_TRUE(std::holds_alternative<server::Answer>(server::route(first_bad, make_address(kLoop), kPort, false)));
}

TEST(Render, RefusalsArePlainTextAndHeadGetsNoBody) {
  server::Answer refusal{http::status::forbidden, "not a loopback connection", true, nullopt};
  server::Response get = server::render(refusal, good().build());
  EXPECT_EQ(get[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(get.body(), "not a loopback connection");

  server::Answer not_allowed{http::status::method_not_allowed, "", false, "GET,HEAD"};
  server::Response post = server::render(not_allowed, method(http::verb::post).build());
  EXPECT_EQ(post[http::field::allow], "GET,HEAD");
  EXPECT_EQ(post[http::field::content_length], "0");
  // Indexing a missing field gives an empty string, so only count() proves that it is absent.
  EXPECT_EQ(post.count(http::field::content_type), 0u);

  server::Response head = server::render(refusal, method(http::verb::head).build());
  EXPECT_EQ(head.body(), "");
  // The body is dropped for HEAD, but the length stays that of the GET answer: "not a loopback
  // connection" has 25 characters.
  EXPECT_EQ(head[http::field::content_length], "25");
}

}  // namespace
