/*
 * Tests the guard in front of the agent's browser server, which judges a request by its Host and
 * Origin headers and a connection by its peer address. The table feeds `check` one pair of headers
 * per row and compares the exact refusal text, which also shows which of the two headers was
 * judged first. The last two tests cover `readable`, which turns unsuitable header bytes into an
 * absent header, and `is_loopback`.
 */
#include "nimbrelctl-agent/server/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/case_names.h"

namespace {

namespace guard = nimbrel::agent::server::guard;
using std::nullopt;

// A std::string, so that rows can build near misses from it with `+` and `substr`.
const std::string kWeb(guard::kWebOrigin);

struct Case {
  std::string name;
  // Here and in `host`, nullopt stands for a header that was not sent.
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::uint16_t port;
  bool dev;
  std::optional<std::string> refused;  // the refusal's text; nothing when let through
};

class GuardCheck : public ::testing::TestWithParam<Case> {};

TEST_P(GuardCheck, DecidesInItsOrder) {
  const Case& c = GetParam();
  // Stay empty unless the row has the header. The views point into the test parameter, which
  // outlives the call.
  std::optional<std::string_view> origin, host;
  if (c.origin) origin = *c.origin;
  if (c.host) host = *c.host;
  auto refusal = guard::check(origin, host, c.port, c.dev);
  if (!c.refused) {
    // The streamed text is evaluated only when the expectation fails, so an empty refusal is not
    // dereferenced.
    EXPECT_FALSE(refusal) << guard::text(*refusal);
  } else {
    ASSERT_TRUE(refusal);
    EXPECT_EQ(guard::text(*refusal), *c.refused);
  }
}

// The refusal quotes the header exactly as it was sent, port included.
std::string bad_host(const std::string& host) {
  return "host `" + host + "` is not this agent's loopback address (possible DNS rebinding)";
}
std::string bad_origin(const std::string& origin) {
  return "origin `" + origin + "` is not allowed to drive this agent";
}
const std::string kNoOrigin = "no Origin header; refusing a connection whose origin cannot be established";

INSTANTIATE_TEST_SUITE_P(
    Table, GuardCheck,
    ::testing::Values(
        Case{"ipv4 host", kWeb, "127.0.0.1:34333", 34333, false, nullopt},
        Case{"localhost host", kWeb, "localhost:34333", 34333, false, nullopt},
        Case{"ipv6 host", kWeb, "[::1]:34333", 34333, false, nullopt},
        Case{"the port given, not the default", kWeb, "127.0.0.1:9000", 9000, false, nullopt},
        Case{"default port on another port", kWeb, "127.0.0.1:34333", 9000, false, bad_host("127.0.0.1:34333")},
        Case{"no port", kWeb, "localhost", 34333, false, bad_host("localhost")},
        Case{"port 80", kWeb, "localhost:80", 34333, false, bad_host("localhost:80")},
        Case{"upper case", kWeb, "LOCALHOST:34333", 34333, false, bad_host("LOCALHOST:34333")},
        Case{"peer port", kWeb, "127.0.0.1:34334", 34333, false, bad_host("127.0.0.1:34334")},
        Case{"leading zero", kWeb, "127.0.0.1:034333", 34333, false, bad_host("127.0.0.1:034333")},
        Case{"rebinding name", kWeb, "rebind.test:34333", 34333, false, bad_host("rebind.test:34333")},
        Case{"other loopback address", kWeb, "127.0.0.2:34333", 34333, false, bad_host("127.0.0.2:34333")},
        Case{"neither header", nullopt, nullopt, 34333, false, "no Host header"},
        Case{"bad host beats bad origin", "https://evil.example", "evil.example", 34333, false,
             bad_host("evil.example")},
        Case{"no origin", nullopt, "127.0.0.1:34333", 34333, true, kNoOrigin},
        Case{"dev origin without the flag", "http://localhost:5173", "127.0.0.1:34333", 34333, false,
             bad_origin("http://localhost:5173")},
        Case{"dev origin with the flag", "http://localhost:5173", "127.0.0.1:34333", 34333, true, nullopt},
        Case{"dev preview origin", "http://127.0.0.1:4173", "localhost:34333", 34333, true, nullopt},
        Case{"dev origin other port", "http://localhost:5174", "127.0.0.1:34333", 34333, true,
             bad_origin("http://localhost:5174")},
        Case{"dev origin ipv6 host", "http://[::1]:5173", "127.0.0.1:34333", 34333, true,
             bad_origin("http://[::1]:5173")},
        Case{"web origin trailing slash", kWeb + "/", "127.0.0.1:34333", 34333, false, bad_origin(kWeb + "/")},
        Case{"web origin with a port", kWeb + ":443", "127.0.0.1:34333", 34333, false, bad_origin(kWeb + ":443")},
        Case{"web origin over http", "http" + kWeb.substr(5), "127.0.0.1:34333", 34333, false,
             bad_origin("http" + kWeb.substr(5))},
        Case{"null origin", "null", "127.0.0.1:34333", 34333, true, bad_origin("null")}),
    nimbrel::testing::NameBy<&Case::name>{});

// A tab passes although it is a control character, and an empty header stays present, as an empty
// string rather than nullopt. One unsuitable byte drops the whole header, be it part of a UTF-8
// letter, DEL or NUL.
TEST(GuardHeaders, AByteOutsidePrintableAsciiMakesAHeaderAbsent) {
  EXPECT_EQ(guard::readable("http://localhost:5173"), std::optional<std::string_view>("http://localhost:5173"));
  EXPECT_EQ(guard::readable("a\tb"), std::optional<std::string_view>("a\tb"));
  EXPECT_EQ(guard::readable(""), std::optional<std::string_view>(""));
  EXPECT_EQ(guard::readable("https://n\xc3\xa9mbrel.ai"), nullopt);
  EXPECT_EQ(guard::readable("a\x7f"), nullopt);
  // The length is given because a plain literal would end at the NUL and arrive as just "a".
  EXPECT_EQ(guard::readable(std::string_view("a\0b", 3)), nullopt);
}

TEST(GuardPeers, OnlyLoopbackPeersPass) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(guard::is_loopback(make_address("127.0.0.1")));
  EXPECT_TRUE(guard::is_loopback(make_address("127.255.3.4")));
  EXPECT_TRUE(guard::is_loopback(make_address("::1")));
  EXPECT_FALSE(guard::is_loopback(make_address("128.0.0.1")));
  EXPECT_FALSE(guard::is_loopback(make_address("10.0.0.1")));
  EXPECT_FALSE(guard::is_loopback(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(guard::is_loopback(make_address("::2")));
  EXPECT_FALSE(guard::is_loopback(make_address("fe80::1")));
}

}  // namespace
