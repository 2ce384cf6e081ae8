/*
 * Checks how a beacon becomes TXT properties and a service record, and how it is read back.
 * Addresses and port travel outside the TXT data, so from_txt takes them as separate arguments
 * beside the pairs, and txt_properties is its inverse for the rest. On the wire each property is
 * one "key=value" string; txt_pairs splits such strings into the pairs from_txt reads, and
 * service_record builds them and refuses one that is too long. The tests are mostly tables, with
 * the case's label or input printed on failure.
 */
#include "nimbrelctl-agent/discovery/beacon.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrelctl-agent/discovery/responder.h"

namespace nimbrel::agent::discovery {
namespace {

using protocol::DisplayName;
using protocol::NodeId;

// An id is 64 hex digits, and both letters are valid ones, so either id parses. They differ so
// that a case with two ids shows which one was taken.
const std::string kId = std::string(64, 'a');
const std::string kOtherId = std::string(64, 'b');

// make_address throws on text it cannot parse, so a mistyped address in a table fails the test
// instead of being compared.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

struct Expect {
  std::string id;
  std::string name;
  bool can_launch;
  std::string accelerator;
};

struct FromTxtCase {
  const char* label;
  std::vector<TxtPair> pairs;
  std::optional<Expect> want;  // nothing: no beacon
};

// The beacon expected from a record that carries nothing but an id: the fallback name, no
// launching and an empty accelerator.
Expect plain(std::string id) { return {std::move(id), "unnamed", false, ""}; }

TEST(Beacon, FromTxt) {
  // For a repeated key only the first value counts, even a bad one: the 63-digit id yields no
  // beacon although a valid id follows, and cl "0" then "1" stays false. Only the exact text "1"
  // turns can_launch on. A gpu of spaces ends up empty, while one of control characters ends up as
  // "unnamed", the same fallback a missing name gets.
  const std::vector<FromTxtCase> cases = {
      {"no id", {{"name", "box"}, {"cl", "1"}}, std::nullopt},
      {"id of 63 digits, a valid one later", {{"id", std::string(63, 'a')}, {"id", kOtherId}}, std::nullopt},
      {"non-hex id", {{"id", std::string(63, 'a') + "g"}}, std::nullopt},
      {"key case matters", {{"ID", kId}, {"name", "box"}}, std::nullopt},
      {"upper-case id", {{"id", std::string(64, 'A')}}, plain(kId)},
      {"only the first id counts", {{"id", kId}, {"id", kOtherId}}, plain(kId)},
      {"no name", {{"id", kId}}, Expect{kId, "unnamed", false, ""}},
      {"empty name", {{"id", kId}, {"name", ""}}, Expect{kId, "unnamed", false, ""}},
      {"name cleaned", {{"id", kId}, {"name", " lab\x07 box "}, {"name", "second"}}, Expect{kId, "lab box", false, ""}},
      {"cl 1", {{"id", kId}, {"cl", "1"}}, Expect{kId, "unnamed", true, ""}},
      {"cl yes", {{"id", kId}, {"cl", "yes"}}, Expect{kId, "unnamed", false, ""}},
      {"cl true", {{"id", kId}, {"cl", "true"}}, Expect{kId, "unnamed", false, ""}},
      {"cl 01", {{"id", kId}, {"cl", "01"}}, Expect{kId, "unnamed", false, ""}},
      {"cl space 1", {{"id", kId}, {"cl", " 1"}}, Expect{kId, "unnamed", false, ""}},
      {"cl without value", {{"id", kId}, {"cl", ""}}, Expect{kId, "unnamed", false, ""}},
      {"cl 0 then 1", {{"id", kId}, {"cl", "0"}, {"cl", "1"}}, Expect{kId, "unnamed", false, ""}},
      {"gpu trimmed", {{"id", kId}, {"gpu", "  RTX 4090 \t"}}, Expect{kId, "unnamed", false, "RTX 4090"}},
      {"gpu of spaces", {{"id", kId}, {"gpu", "   "}}, Expect{kId, "unnamed", false, ""}},
      {"gpu of control characters", {{"id", kId}, {"gpu", "\x01\x02"}}, Expect{kId, "unnamed", false, "unnamed"}},
      {"gpu cut to 63", {{"id", kId}, {"gpu", std::string(70, 'g')}}, Expect{kId, "unnamed", false, std::string(63, 'g')}},
      {"first gpu counts", {{"id", kId}, {"gpu", ""}, {"gpu", "later"}}, Expect{kId, "unnamed", false, ""}},
  };
  const std::vector<IpAddress> addresses = {ip("10.0.0.5"), ip("fd00::1")};
  for (const auto& c : cases) {
    // Port 4000 differs from the 34334 seen in the service record test, so a default used in place
    // of the argument would show.
    auto b = Beacon::from_txt(c.pairs, addresses, 4000);
    // This has to stop the test on a mismatch, because the lines below dereference both optionals.
    // After it, an empty b means that no beacon was wanted.
    ASSERT_EQ(b.has_value(), c.want.has_value()) << c.label;
    if (!b) continue;
    EXPECT_EQ(b->id.to_string(), c.want->id) << c.label;
    EXPECT_EQ(b->name.str(), c.want->name) << c.label;
    EXPECT_EQ(b->can_launch, c.want->can_launch) << c.label;
    EXPECT_EQ(b->accelerator, c.want->accelerator) << c.label;
    EXPECT_EQ(b->addresses, addresses) << c.label;
    EXPECT_EQ(b->port, 4000) << c.label;
  }
}

TEST(Beacon, TxtPropertiesReadBackToTheSameBeacon) {
  struct Case {
    const char* name;
    const char* accelerator;
    bool can_launch;
    std::vector<IpAddress> addresses;
    std::uint16_t port;
  };
  // These include values that could be lost on the way: an empty accelerator, a name and
  // accelerator equal to the fallback text, non-ASCII characters, no addresses and port 0.
  const std::vector<Case> cases = {
      {"box", "", false, {}, 34334},
      {"lab box", "NVIDIA GB10", true, {ip("10.0.0.5"), ip("fd00::1")}, 34334},
      {"ünïcødé — node", "Apple M3 Max", true, {ip("192.168.1.9")}, 4000},
      {"unnamed", "unnamed", false, {ip("::1")}, 0},
  };
  for (const auto& c : cases) {
    Beacon b;
    b.id = NodeId::parse(kId).value();
    b.name = DisplayName(c.name);
    b.accelerator = c.accelerator;
    b.can_launch = c.can_launch;
    b.addresses = c.addresses;
    b.port = c.port;
    auto pairs = b.txt_properties();
    // Addresses and port are handed back in unchanged, so equality here really tests the id, name,
    // accelerator and launch flag that went through the pairs.
    EXPECT_EQ(Beacon::from_txt(pairs, c.addresses, c.port), b) << c.name;
  }
}

TEST(Beacon, ServiceRecordOfTheBeacon) {
  Beacon b;
  // The first 16 digits differ from the 48 that follow, so the names below show that only those 16
  // go into the instance and host, while the TXT id keeps all 64.
  b.id = NodeId::parse("0123456789abcdef" + std::string(48, 'f')).value();
  b.name = DisplayName("spark one");
  b.addresses = {ip("10.0.0.5"), ip("fd00::1")};
  b.can_launch = false;
  b.accelerator = "";
  auto record = service_record(b);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->instance, "nimbrel-0123456789abcdef");
  EXPECT_EQ(record->host, "nimbrel-0123456789abcdef.local.");
  EXPECT_EQ(record->full_name(), "nimbrel-0123456789abcdef._nimbrelctl._tcp.local.");
  // The test sets no port, so this value is a default.
  EXPECT_EQ(record->port, 34334);
  EXPECT_EQ(record->addresses, b.addresses);
  // The order of the strings is part of the check. A false flag is written as "cl=0" and an empty
  // accelerator as "gpu=", rather than being left out.
  EXPECT_EQ(record->txt, (std::vector<std::string>{"id=0123456789abcdef" + std::string(48, 'f'), "name=spark one",
                                                   "cl=0", "gpu="}));
}

TEST(Beacon, ServiceRecordRefusesATxtStringOver255Bytes) {
  struct Case {
    std::string name;
    std::string accelerator;
    const char* refused;  // the property named in the error, or null
  };
  // 63 four-byte characters: the longest display name, 257 bytes with "name=".
  std::string widest;
  for (int i = 0; i < 63; ++i) widest += "\U0001F600";
  // The limit covers key, equals sign and value together: 4 + 251 = 255 passes, 4 + 252 = 256 is
  // refused. The name fails although DisplayName accepts it, since that limit counts characters
  // and this one bytes.
  const std::vector<Case> cases = {
      {"box", std::string(251, 'g'), nullptr},  // "gpu=" and 251 bytes: exactly 255
      {"box", std::string(252, 'g'), "gpu"},
      {widest, "", "name"},
  };
  for (const auto& c : cases) {
    Beacon b;
    b.name = DisplayName(c.name);
    b.accelerator = c.accelerator;
    auto record = service_record(b);
    // The error exists only on failure, so an accepted case must leave the loop before the checks
    // on the message.
    if (!c.refused) {
      EXPECT_TRUE(record) << record.error().joined();
      continue;
    }
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().message().starts_with(std::string("the TXT property `") + c.refused + "` is"))
        << record.error().message();
  }
}

TEST(Beacon, BeaconAddressesKeepWhatParsesInOrderWithoutScope) {
  auto listed_as = [](const char* iface, const char* addr) {
    protocol::NodeAddress a;
    a.iface = iface;
    a.addr = addr;
    return a;
  };
  // Three of the six survive: the prefix form "/24", the plain words and the empty text are
  // dropped without an error. The interface names play no part, and eth1 stays ahead of eth0.
  std::vector<protocol::NodeAddress> listed = {
      listed_as("eth1", "fd00::1"), listed_as("eth0", "10.0.0.5"), listed_as("eth0", "10.0.0.6/24"),
      listed_as("eth2", "not an address"), listed_as("eth3", "fe80::1%1"), listed_as("eth4", ""),
  };
  EXPECT_EQ(beacon_addresses(listed), (std::vector<IpAddress>{ip("fd00::1"), ip("10.0.0.5"), ip("fe80::1")}));
  auto scoped = beacon_addresses(std::vector<protocol::NodeAddress>{listed_as("eth3", "fe80::1%1")});
  ASSERT_EQ(scoped.size(), 1u);
  // The input carried scope 1. A scope id only has meaning on the machine that assigned it, so it
  // must not reach other nodes.
  EXPECT_EQ(scoped[0].to_v6().scope_id(), 0u);
}

TEST(Beacon, TxtStringsSplitAtTheFirstEqualsSign) {
  // Only the first equals sign separates, so "a=b=c" keeps "b=c" as its value. A string without
  // one reads the same as one with an empty value, and an empty key is kept rather than dropped.
  const std::vector<std::pair<std::string, TxtPair>> cases = {
      {"id=abc", {"id", "abc"}},
      {"cl", {"cl", ""}},
      {"name=", {"name", ""}},
      {"a=b=c", {"a", "b=c"}},
      {"=x", {"", "x"}},
      {"gpu=\xff\xfe", {"gpu", ""}},         // a value that is not UTF-8 counts as none
      {"k\xff=v", {"k\xEF\xBF\xBD", "v"}},  // a key is kept, made readable
  };
  for (const auto& [wire, want] : cases) {
    auto got = txt_pairs({wire});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want) << wire;
  }
  // Repeated keys all come through in wire order; choosing the first is left to from_txt.
  EXPECT_EQ(txt_pairs({"id=1", "id=2", "cl"}), (std::vector<TxtPair>{{"id", "1"}, {"id", "2"}, {"cl", ""}}));
}

}  // namespace
}  // namespace nimbrel::agent::discovery
