/*
 * Covers the building blocks of the fleet records: node ids, display names, network addresses and
 * the choice among them. The first half tests the values themselves, meaning parsing, cleaning,
 * ordering and ranking. The second half tests their JSON readers and writers, which apply the same
 * rules: a bad node id gives the same message either way, and a display name is cleaned as it is
 * read. Ids are refused when malformed, while names are repaired and accepted.
 */
#include "nimbrelctl-protocol/fleet.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "tests/nimbrelctl-protocol/record_json_support.h"

namespace nimbrel::protocol {
namespace {

// Eight pieces of eight digits, joined by the compiler into one 64-digit id of 32 bytes. It starts
// with 00 and ff and ends with 90, which the byte checks below rely on, and it has letters,
// without which the upper case tests would prove nothing.
const std::string kHexId = "00ff10aa" "9b3c4d5e" "6f708192" "a3b4c5d6" "e7f80912" "3456789a" "bcdef012" "34567890";

TEST(NodeId, ParsesEitherCaseAndPrintsLowercase) {
  std::string upper = kHexId;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = NodeId::parse(upper);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->to_string(), kHexId);
  EXPECT_EQ(fmt::format("{}", *id), kHexId);
  EXPECT_EQ(id->bytes()[0], 0x00);
  EXPECT_EQ(id->bytes()[1], 0xff);
  EXPECT_EQ(id->bytes()[31], 0x90);
  EXPECT_EQ(*id, *NodeId::parse(kHexId));
}

TEST(NodeId, RefusalsNameTheLengthOrTheFirstBadByte) {
  std::string g_at_10 = kHexId;
  g_at_10[10] = 'g';
  std::string two_byte_char = std::string(62, '0') + "\xc3\xa9";
  std::string bad_twice = kHexId;
  // The later position is damaged first, yet byte 2 is reported: the scan runs from the front and
  // stops at the first bad byte. The 0x case in the table keeps 64 bytes, so it passes the length
  // check and fails on the x at byte 1, as the 0 before it is a valid digit.
  bad_twice[3] = 'x';
  bad_twice[2] = ' ';
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kHexId.substr(0, 63), "a node id is 64 hex characters, got 63"},
      {kHexId + "0", "a node id is 64 hex characters, got 65"},
      {"", "a node id is 64 hex characters, got 0"},
      {g_at_10, "a node id is hexadecimal; byte 10 is not"},
      // 64 bytes but 63 characters: the length passes, the first byte of
      // the two-byte character fails.
      {two_byte_char, "a node id is hexadecimal; byte 62 is not"},
      {bad_twice, "a node id is hexadecimal; byte 2 is not"},
      {"0x" + kHexId.substr(2), "a node id is hexadecimal; byte 1 is not"},
  };
  for (const auto& [text, message] : cases) {
    auto r = NodeId::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_EQ(fmt::format("{}", r.error()), message);
  }
}

// The short form shows only the first eight of the 32 bytes. Two different ids can share it, so it
// suits display but must not be used as a key.
TEST(NodeId, ShortFormIsTheFirstSixteenDigitsInFours) {
  auto id = NodeId::parse(kHexId);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->short_form(), "00ff-10aa-9b3c-4d5e");
  EXPECT_EQ(NodeId().short_form(), "0000-0000-0000-0000");
}

TEST(NodeId, OrdersLikeItsTextAsUnsignedBytes) {
  NodeId::Bytes low{};
  NodeId::Bytes high{};
  low[0] = 0x7f;
  high[0] = 0x80;  // negative as a signed char
  EXPECT_LT(NodeId(low), NodeId(high));
  EXPECT_LT(NodeId(low).to_string(), NodeId(high).to_string());
  NodeId::Bytes later{};
  // Only the last byte differs from the default id, so the comparison has to look through all 32
  // bytes to find the order.
  later[31] = 1;
  EXPECT_LT(NodeId(), NodeId(later));
  // The low id is inserted twice and counted once, which needs equality and hash to agree.
  std::unordered_set<NodeId> set{NodeId(low), NodeId(high), NodeId(low)};
  EXPECT_EQ(set.size(), 2u);
}

// The order of the cleaning steps matters. Control characters are dropped first, then the text is
// cut to 63 characters, then spaces at both ends are trimmed, and if nothing is left the name
// becomes unnamed. Characters are counted, not bytes, so 63 two-byte characters make a valid name
// of 126 bytes. A byte that is not valid UTF-8 is replaced by U+FFFD rather than dropped.
TEST(DisplayName, SanitisesWhateverArrives) {
  const std::string a100(100, 'a');
  // Some literals are split, as in "\x7f" "d", because a hex escape takes in as many hex digits as
  // follow; unsplit, the d would become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unnamed"},
      {"     ", "unnamed"},
      {"\t\r\n", "unnamed"},
      {"a\tb", "ab"},
      {"a\nb\rc\x7f" "d", "abcd"},
      {"spark\xc2\x85-1", "spark-1"},  // U+0085, a C1 control
      {"  dgx spark  ", "dgx spark"},
      {a100, std::string(63, 'a')},
      // The cut comes before the trim: the spaces use up the 63.
      {"a" + std::string(62, ' ') + "b", "a"},
      {"x\xc2\xa0", "x"},              // trailing no-break space
      {"\xe3\x80\x80名前\xe2\x80\xa8", "名前"},  // ideographic space, line separator
      // Control characters do not count against the 63.
      {std::string(10, '\x01') + std::string(63, 'b') + "c", std::string(63, 'b')},
      // 63 characters of two bytes each are kept whole.
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xc3\xa9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 63; ++i) s += "\xc3\xa9"; return s; }()},
      {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(DisplayName(in).str(), out) << in;
  }
  EXPECT_EQ(DisplayName().str(), "unnamed");
  EXPECT_EQ(fmt::format("{}", DisplayName("lab box")), "lab box");
}

// Only the class, the speed and the text differ between the cases below. The text is just a label
// that tells which entry won, so it need not be a real address.
NodeAddress address(LinkClass c, std::optional<std::uint32_t> speed, std::string addr) {
  return NodeAddress{.iface = "eth0", .addr = std::move(addr), .prefix_len = 24, .link_class = c,
                     .speed_mbps = speed, .rdma = false};
}

// Class is compared first, then speed, and position only settles a tie. The result points into the
// vector passed in. Where that vector is a temporary it lives until the end of the full
// expression, so reading addr there is fine, but the pointer must not be kept.
TEST(PreferredAddress, BestClassThenSpeedThenLastListed) {
  using L = LinkClass;
  std::vector<NodeAddress> all = {
      address(L::Wireless, 1000, "wifi"),
      address(L::Ethernet, std::nullopt, "eth"),
      address(L::Roce, 100000, "roce"),
      address(L::InfiniBand, 200000, "ib"),
  };
  EXPECT_EQ(preferred_address(all)->addr, "ib");
  all.pop_back();
  EXPECT_EQ(preferred_address(all)->addr, "roce");

  // InfiniBand wins whatever the speeds.
  EXPECT_EQ(preferred_address(std::vector{address(L::Roce, 400000, "roce"), address(L::InfiniBand, 1, "ib")})->addr,
            "ib");
  // Equal keys: the later one.
  EXPECT_EQ(preferred_address(std::vector{address(L::Ethernet, 1000, "a"), address(L::Ethernet, 1000, "b")})->addr,
            "b");
  // A missing speed ranks the same as a speed of 0. This pair and the next swap the two, and the
  // later entry wins both times, so neither form is ahead of the other.
  EXPECT_EQ(preferred_address(std::vector{address(L::Ethernet, 0, "a"), address(L::Ethernet, std::nullopt, "b")})->addr,
            "b");
  EXPECT_EQ(preferred_address(std::vector{address(L::Ethernet, std::nullopt, "a"), address(L::Ethernet, 0, "b")})->addr,
            "b");
  // Faster wins within a class, wherever it stands.
  EXPECT_EQ(preferred_address(std::vector{address(L::Ethernet, 10000, "a"), address(L::Ethernet, 1000, "b")})->addr,
            "a");
  // Unverified only without anything better.
  EXPECT_EQ(preferred_address(std::vector{address(L::Unverified, 100000, "u"), address(L::Ethernet, 10, "e")})->addr,
            "e");
  // Wireless is not a low rank but no candidate at all: its speed of 100000 does not help it
  // against an unverified link with no known speed.
  EXPECT_EQ(preferred_address(std::vector{address(L::Wireless, 100000, "w"), address(L::Unverified, std::nullopt, "u")})
                ->addr,
            "u");
}

// Wireless, virtual and loopback addresses are not used as a last resort. The result is null, as
// for an empty list, so a caller has to test it before use.
TEST(PreferredAddress, NoneWithoutAQualifyingClass) {
  using L = LinkClass;
  EXPECT_EQ(preferred_address(std::vector{address(L::Wireless, 1000, "w"), address(L::Virtual, 10000, "v"),
                                          address(L::Loopback, std::nullopt, "lo")}),
            nullptr);
  EXPECT_EQ(preferred_address(std::vector<NodeAddress>{}), nullptr);
}

}  // namespace
}  // namespace nimbrel::protocol

namespace nimbrel::protocol {
namespace {

using testing::read_text;
using testing::refusal;
using testing::written;

TEST(NodeIdJson, ReadsEitherCaseWritesLowercase) {
  std::string upper = kHexId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = read_text("\"" + upper + "\"", read_node_id);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(written(*id), "\"" + kHexId + "\"");
  // The text is a well-formed JSON string, so the message comes from the id rules. The number
  // below fails earlier, on its type.
  EXPECT_EQ(refusal("\"" + kHexId.substr(1) + "\"", read_node_id), "a node id is 64 hex characters, got 63");
  EXPECT_EQ(refusal("12", read_node_id), "invalid type: integer `12`, expected a string");
  // Only the 14-character prefix is compared, which leaves open how null is described.
  EXPECT_EQ(refusal("null", read_node_id).substr(0, 14), "invalid type: ");
}

// There are two layers to test: whether reading worked, and whether an id was there. Null is a
// successful read of no id, while a malformed string is still an error and does not turn into an
// absent id.
TEST(NodeIdJson, OptionalIsNullWhenAbsent) {
  EXPECT_EQ(written(std::optional<NodeId>()), "null");
  auto absent = read_text("null", read_optional_node_id);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present = read_text("\"" + kHexId + "\"", read_optional_node_id);
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->to_string(), kHexId);
  EXPECT_EQ(refusal("\"xyz\"", read_optional_node_id), "a node id is 64 hex characters, got 3");
  // A list fails on its first bad element.
  auto list = [](const json::Value& v) { return json::read_list<NodeId>(v, read_node_id); };
  // The second element stops the reading, so the message speaks of 2 characters and the number 5
  // is not reached; it would have given a type error instead.
  EXPECT_EQ(refusal("[\"" + kHexId + "\", \"00\", 5]", list), "a node id is 64 hex characters, got 2");
}

TEST(NodeIdJson, DebugListsTheBytes) {
  NodeId::Bytes bytes{};
  bytes[0] = 255;
  bytes[31] = 7;
  std::string expected = "NodeId([255";
  // Fills in the 30 zero bytes between the first and the last. Debug output lists bytes in
  // decimal, unlike the hexadecimal text form.
  for (int i = 1; i < 31; ++i) expected += ", 0";
  expected += ", 7])";
  EXPECT_EQ(debug(NodeId(bytes)), expected);
}

// The loop only demands that odd content is accepted; what it becomes is checked after it. The
// double backslashes leave the escapes to the JSON reader, so a real NUL reaches the name and is
// dropped like the other control characters. Only a value that is not a string is refused.
TEST(DisplayNameJson, ReadingNeverFailsOnContent) {
  for (std::string text : {"\"\"", "\"  \\t \"", "\"a\\u0000b\\u001fc\\u007f\"", "\"\\u00a0spark\\u2028\""}) {
    auto name = read_text(text, read_display_name);
    ASSERT_TRUE(name) << text << ": " << name.error().text();
  }
  EXPECT_EQ(read_text("\"a\\u0000b\\u001fc\\u007f\"", read_display_name)->str(), "abc");
  EXPECT_EQ(read_text("\"   \"", read_display_name)->str(), "unnamed");
  EXPECT_EQ(refusal("7", read_display_name), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(written(DisplayName("dgx \"one\"")), "\"dgx \\\"one\\\"\"");
  EXPECT_EQ(debug(DisplayName("spark")), "DisplayName(\"spark\")");
}

// The link_class field is called class in both JSON and debug output, but its value differs:
// infini_band in JSON, InfiniBand in debug text. An unknown speed is written as null rather than
// left out.
TEST(NodeAddressJson, WritesEveryMemberInOrder) {
  NodeAddress a{.iface = "enp1s0f0", .addr = "10.0.0.2", .prefix_len = 24, .link_class = LinkClass::InfiniBand,
                .speed_mbps = std::nullopt, .rdma = true};
  EXPECT_EQ(written(a),
            R"({"iface":"enp1s0f0","addr":"10.0.0.2","prefix_len":24,"class":"infini_band","speed_mbps":null,"rdma":true})");
  a.speed_mbps = 200000;
  auto back = read_text(written(a), read_node_address);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, a);
  EXPECT_EQ(debug(a),
            "NodeAddress { iface: \"enp1s0f0\", addr: \"10.0.0.2\", prefix_len: 24, class: InfiniBand, "
            "speed_mbps: Some(200000), rdma: true }");
}

TEST(NodeAddressJson, ReadingDefaultsAndRefusals) {
  // Just prefix_len and speed_mbps may be missing; they become 0 and no speed. In the array form
  // below, positions follow the written member order, and null in fifth place means no speed.
  auto minimal = read_text(R"({"iface":"en0","addr":"10.0.0.2","class":"ethernet","rdma":false})", read_node_address);
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->prefix_len, 0);
  EXPECT_EQ(minimal->speed_mbps, std::nullopt);
  EXPECT_EQ(minimal->link_class, LinkClass::Ethernet);

  auto array = read_text(R"(["lo","127.0.0.1",8,"loopback",null,false])", read_node_address);
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->prefix_len, 8);
  EXPECT_EQ(array->link_class, LinkClass::Loopback);

  // Numbers are held to the width of their field: 256 is one past the largest u8, and -1 does not
  // fit u32. A fraction is a wrong type rather than a wrong value. Class names are case-sensitive,
  // so Ethernet is unknown although ethernet is valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"iface":"en0","addr":"10.0.0.2","class":"ethernet"})", "missing field `rdma`"},
      {R"({"addr":"10.0.0.2","class":"ethernet","rdma":false})", "missing field `iface`"},
      {R"({"iface":"en0","addr":"a","prefix_len":256,"class":"ethernet","rdma":false})",
       "invalid value: integer `256`, expected u8"},
      {R"({"iface":"en0","addr":"a","class":"ethernet","speed_mbps":-1,"rdma":false})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"iface":"en0","addr":"a","class":"ethernet","speed_mbps":1.5,"rdma":false})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"iface":"en0","addr":"a","class":"token_ring","rdma":false})",
       "unknown variant `token_ring`, expected one of `roce`, `infini_band`, `ethernet`, `wireless`, `virtual`, "
       "`loopback`, `unverified`"},
      {R"({"iface":"en0","addr":"a","class":"Ethernet","rdma":false})",
       "unknown variant `Ethernet`, expected one of `roce`, `infini_band`, `ethernet`, `wireless`, `virtual`, "
       "`loopback`, `unverified`"},
      {R"({"iface":"en0","addr":"a","class":"ethernet","rdma":false,"rdma":false})", "duplicate field `rdma`"},
      // prefix_len, at position 2, takes its default; class is the first
      // field left without a value.
      {R"(["en0","10.0.0.2"])", "invalid length 3, expected struct NodeAddress with 6 elements"},
      {R"(["en0"])", "invalid length 1, expected struct NodeAddress with 6 elements"},
      {R"(["en0","10.0.0.2",24,"ethernet",null,false,1])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"("en0")", "invalid type: string \"en0\", expected struct NodeAddress"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text, read_node_address), message) << text;
}

// The round trip would also pass if writer and reader shared a wrong spelling, so one name is
// pinned as literal text afterwards. The loop covers the classes listed in kLinkClasses.
TEST(LinkClassJson, EveryWireNameReadsBack) {
  for (LinkClass c : kLinkClasses) {
    auto back = read_text(written(c), read_link_class);
    ASSERT_TRUE(back) << written(c);
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(written(LinkClass::InfiniBand), "\"infini_band\"");
  EXPECT_EQ(debug(LinkClass::InfiniBand), "InfiniBand");
  // Unlike the state of a metric, a link class cannot be given by index.
  EXPECT_EQ(refusal("3", read_link_class), "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace nimbrel::protocol
