// Only literals and loopback names: nothing here asks a DNS server.
#include "nimbrelctl-agent/discovery/manual.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrel::agent::discovery {
namespace {

// IPv6 addresses go in brackets, so the colon before the port cannot be taken for part of the
// address.
std::string text(const SocketAddress& a) {
  auto address = a.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), a.port())
                         : fmt::format("{}:{}", address.to_string(), a.port());
}

TEST(ResolveManual, LiteralsAndLoopbackNames) {
  struct Case {
    const char* typed;
    std::vector<std::string> want;  // empty: any number of loopback addresses
    unsigned port;
  };
  // An IPv6 address needs brackets to carry a port: bare "fe80::1" is taken whole and gets the
  // default. What localhost resolves to depends on the machine, so those cases check only for
  // loopback and the port.
  const std::vector<Case> cases = {
      {"10.0.0.5", {"10.0.0.5:34334"}, 34334},
      {"10.0.0.5:4000", {"10.0.0.5:4000"}, 4000},
      {"fe80::1", {"[fe80::1]:34334"}, 34334},
      {"[fe80::1]", {"[fe80::1]:34334"}, 34334},
      {"[fe80::1]:4000", {"[fe80::1]:4000"}, 4000},
      {" \t::1\n", {"[::1]:34334"}, 34334},
      {"  127.0.0.1:80  ", {"127.0.0.1:80"}, 80},
      {"  localhost  ", {}, 34334},
      {"localhost:4000", {}, 4000},
  };
  for (const auto& c : cases) {
    auto got = resolve_manual(c.typed, 34334);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().joined();
    // Without this, an empty result would pass the localhost cases, as the loop below would have
    // nothing to check.
    ASSERT_FALSE(got->empty()) << c.typed;
    if (!c.want.empty()) {
      std::vector<std::string> texts;
      for (const auto& a : *got) texts.push_back(text(a));
      EXPECT_EQ(texts, c.want) << c.typed;
    }
    for (const auto& a : *got) {
      EXPECT_EQ(a.port(), c.port) << c.typed;
      if (c.want.empty()) {
        EXPECT_TRUE(a.address().is_loopback()) << c.typed << " gave " << text(a);
      }
    }
  }
}

TEST(ResolveManual, FailuresNameTheTrimmedText) {
  struct Case {
    const char* typed;
    const char* outer;
    const char* cause;
  };
  // The outer message quotes the input without its surrounding spaces. A colon with nothing after
  // it is an error, not a request for the default port, and 70000 is above the largest port,
  // 65535.
  const std::vector<Case> cases = {
      {"localhost:", "resolving localhost:", "invalid port value"},
      {"", "resolving ", nullptr},
      {"   ", "resolving ", nullptr},
      {" 10.0.0.5:70000 ", "resolving 10.0.0.5:70000", "invalid port value"},
      {"[::1]:x", "resolving [::1]:x", "invalid port value"},
  };
  for (const auto& c : cases) {
    auto got = resolve_manual(c.typed, 34334);
    ASSERT_FALSE(got) << c.typed;
    EXPECT_EQ(got.error().message(), c.outer) << c.typed;
    ASSERT_NE(got.error().cause(), nullptr) << c.typed;
    // A null cause in the table means that some cause must exist but its wording is not checked.
    if (c.cause) {
      EXPECT_EQ(got.error().cause()->message(), c.cause) << c.typed;
    }
  }
}

}  // namespace
}  // namespace nimbrel::agent::discovery
