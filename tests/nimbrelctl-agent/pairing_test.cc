/*
 * Follows a pairing from its digits to its confirmation: a code of eight digits is generated or
 * recognised, two ends turn that code and their ids into a key, and MACs tell each end whether the
 * other holds the same code and the same connection binding. Starting an exchange gives a message
 * for the peer; finishing it with the peer's message, which works once, gives a confirmation whose
 * own MAC is then checked by the other end. Derived values are held to pinned vectors, a recorded
 * fixture and a live Python peer. The other tests feed in failing entropy, malformed messages and
 * MACs that must not pass.
 */
#include "nimbrelctl-agent/pairing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/nimbrelctl-agent/hex.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::pairing {
namespace {

using nimbrel::testing::hex;
using nimbrel::testing::unhex;

// Every byte is the same, so id_of(0xaa) prints as 64 times the letter a, and the fill alone
// decides which of two ids is the smaller.
NodeId id_of(std::uint8_t fill) {
  NodeId::Bytes b;
  b.fill(fill);
  return NodeId(b);
}

NodeId id_from_hex(std::string_view text) { return NodeId::parse(text).value(); }

// A binding without any TLS connection behind it: these tests only need two ends to hold equal or
// different values.
Binding binding_of(std::uint8_t fill) {
  Binding b;
  b.fill(fill);
  return b;
}

// Bytes count up from the given start: seed_range(64) is 64, 65 and so on to 127. A start so high
// that the count passes 255 would wrap to 0.
std::vector<std::uint8_t> seed_range(std::uint8_t from) {
  std::vector<std::uint8_t> s(spake2::kSeedSize);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(from + i);
  return s;
}

// Reads kSeedSize bytes from the vector without looking at its length, so the vector must be at
// least that long. Callers keep it in a named variable for as long as the seed is in use.
spake2::Seed seed_span(const std::vector<std::uint8_t>& s) { return spake2::Seed(s.data(), spake2::kSeedSize); }

// A byte source that plays back a script and then fails, counting draws.
struct ScriptedBytes {
  std::vector<int> script;  // -1 stands for a failed read
  // Counts attempts, failed reads included, so a test can see exactly how far the generator went.
  std::size_t draws = 0;
  // The returned function holds a pointer to this object and advances its counter, so the object
  // must outlive the function and stay where it is.
  ByteSource source() {
    return [this]() -> Result<std::uint8_t> {
      // Running off the end of the script fails in the same way as a scripted -1. A generator that
      // draws too much therefore gets an error it must report, not a read past the vector.
      if (draws >= script.size() || script[draws] < 0) {
        ++draws;
        return fail(Error::from_errno(EIO));
      }
      return static_cast<std::uint8_t>(script[draws++]);
    };
  }
};

// The rule is about bytes, not about what counts as a digit in Unicode: the eight full-width
// digits take 24 bytes and the eight Arabic-Indic ones 16. The last row has the right length, 4 +
// 1 + 3 = 8, so the NUL in the middle is the only reason to refuse it.
TEST(LooksLikeCode, AcceptsExactlyEightAsciiDigits) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"00000000", true},
      {"12345678", true},
      {"99999999", true},
      {"1234 5678", false},
      {"1234-5678", false},
      {"1234567", false},
      {"123456789", false},
      {"", false},
      {" 12345678", false},
      {"12345678\n", false},
      {"1234567a", false},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98", false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8", false},  // Arabic-Indic digits
      {std::string("1234\0" "678", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_code(c.text), c.ok) << '"' << c.text << '"';
}

// A digit is the byte modulo 10, and 256 is no multiple of 10, so bytes from 250 up are dropped to
// leave 25 bytes for each digit; keeping them would favour 0 to 5. Here six bytes are dropped, 0 1
// 2 3 stand as they are, 249 gives 9, 10 gives 0, 19 gives 9 and 9 gives 9. That is 6 + 8 = 14
// draws, and the final 5 is never read.
TEST(PairingCodeGenerate, DrawsSingleBytesAndDiscardsTheTopSix) {
  ScriptedBytes bytes{{250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 249, 10, 19, 9, 5}};
  Result<PairingCode> code = PairingCode::generate(bytes.source());
  ASSERT_TRUE(code) << code.error().joined();
  EXPECT_EQ(code->digits(), "01239099");
  EXPECT_EQ(code->grouped(), "0123 9099");  // the leading zero stays
  EXPECT_EQ(bytes.draws, 14u);              // nothing drawn once eight digits are held
  EXPECT_TRUE(looks_like_code(code->digits()));
}

// The three scripts fail on the first draw, after three digits and one discarded byte, and by
// running out with seven digits held. None may yield a shorter code or carry on with the bytes
// after the failure. The outer message says what was needed, and the errno stays reachable through
// the cause.
TEST(PairingCodeGenerate, AFailedReadAbortsTheGeneration) {
  for (std::vector<int> script : {std::vector<int>{-1}, {1, 2, 3, 250, -1, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7}}) {
    ScriptedBytes bytes{script};
    Result<PairingCode> code = PairingCode::generate(bytes.source());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "the OS must supply entropy");
    ASSERT_NE(code.error().cause(), nullptr);
    EXPECT_EQ(code.error().cause()->os_code(), EIO);
  }
}

// Real random bytes give no fixed value to compare with, so only the shape is checked: 4 digits, a
// space at index 4, and 4 more digits make 9 characters.
TEST(PairingCodeGenerate, FromTheOperatingSystem) {
  for (int i = 0; i < 20; ++i) {
    Result<PairingCode> code = PairingCode::generate();
    ASSERT_TRUE(code) << code.error().joined();
    EXPECT_TRUE(looks_like_code(code->digits())) << code->digits();
    EXPECT_EQ(code->grouped().size(), 9u);
    EXPECT_EQ(code->grouped()[4], ' ');
  }
}

// Both ends must build the same string, since it goes into the key; if each put itself first, the
// right code would still give two different keys. The two ids are neighbours, 0fff... and 1000...,
// told apart by the first byte. The size is 64 + 1 + 64 = 129.
TEST(ExchangeIdentity, PutsTheSmallerIdFirstWhicheverSideAsks) {
  const NodeId low = id_from_hex("0f" + std::string(62, 'f'));
  const NodeId high = id_from_hex("10" + std::string(62, '0'));
  const std::string expected = low.to_string() + ":" + high.to_string();
  EXPECT_EQ(exchange_identity(low, high), expected);
  EXPECT_EQ(exchange_identity(high, low), expected);
  EXPECT_EQ(exchange_identity(high, low).size(), 129u);
  EXPECT_EQ(exchange_identity(low, low), low.to_string() + ":" + low.to_string());
}

// Two sides running the exchange with each other; gives both confirmations.
struct Pair {
  Confirmation a, b;
};
// Each end names itself first and its peer second, which is why the ids are swapped for b. Both
// messages exist before either end finishes. Differing codes or bindings do not make this throw:
// both ends still finish, and the disagreement shows only when the MACs are checked. It throws
// because ASSERT macros cannot be used in a function that returns a value.
Pair run(std::string_view code_a, std::string_view code_b, const Binding& binding_a, const Binding& binding_b,
         const NodeId& id_a = id_of(0xaa), const NodeId& id_b = id_of(0xbb)) {
  auto a = Exchange::start(code_a, id_a, id_b, binding_a);
  auto b = Exchange::start(code_b, id_b, id_a, binding_b);
  auto ca = a.exchange.finish(b.message);
  auto cb = b.exchange.finish(a.message);
  if (!ca || !cb) throw std::runtime_error("exchange failed");
  return Pair{std::move(*ca), std::move(*cb)};
}

TEST(Spake2, PinnedVectorGivesTheAgreedKey) {
  // Password "31415926", identity "a"x64 ":" "b"x64, the secret scalars read
  // from bytes 0..63 and 64..127: a vector every implementation of ours must
  // reproduce.
  const auto seed_a = seed_range(0), seed_b = seed_range(64);
  // Seeding fixes the secret scalar, which a plain start draws afresh, so the message and all that
  // follows can be pinned. A message is 33 bytes, the side byte 0x53 and then a 32-byte point,
  // hence 66 hex characters.
  auto a = Exchange::start_seeded("31415926", id_of(0xaa), id_of(0xbb), binding_of(7), seed_span(seed_a));
  auto b = Exchange::start_seeded("31415926", id_of(0xbb), id_of(0xaa), binding_of(7), seed_span(seed_b));
  EXPECT_EQ(hex(a.message), "5399618f98e6acadff3bdf97b5528d55e65b7797353c10c9272316caff16015c0c");
  EXPECT_EQ(hex(b.message), "5361d307532f5b245b914f7964e97905a8e44088f2214c106bb238b8b4f3bcf7ad");
  auto ca = a.exchange.finish(b.message);
  auto cb = b.exchange.finish(a.message);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(hex(ca->key()), "aa5d6b50f7030acbe5652c0502014f4754a4156a87d41120b1a74718cae8cd5b");
  EXPECT_EQ(hex(cb->key()), hex(ca->key()));

  // The MAC and the words over that key are protocol too (computed with
  // Python's hashlib from the labels).
  EXPECT_EQ(hex(ca->mine()), "81e86c9a8011c6bb0f927abaab45eb21959842ee7de016399ec5c60117c5782a");
  // The two MACs differ although key and binding are equal. That is what lets an end refuse its
  // own MAC when it is echoed back.
  EXPECT_EQ(hex(cb->mine()), "e856afe2aca30c947067276085c7626e7c4d1933bd0c2ca6538fd8e122c3bb8d");
  EXPECT_EQ(ca->verification_words(), "f6b2-d3a6");
}

// Each line is split at its first space, so a value may contain spaces itself. Lines without a
// space are skipped and a repeated name keeps its last value. A file that cannot be opened gives
// an empty map, which the caller's size check catches.
std::map<std::string, std::string> read_fixture(const std::string& name) {
  std::ifstream in(nimbrel::testing::source_dir() / "tests/fixtures/pairing" / name);
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(Spake2, ReproducesAFixedExchangeOfPython3Spake2ByteForByte) {
  // Produced by `spake2_peer.py fixture` with python3-spake2 on both sides.
  auto f = read_fixture("spake2_symmetric.txt");
  // The nine names are all read below with operator[], which would quietly insert an empty string
  // for a missing one, so the count is checked first.
  ASSERT_EQ(f.size(), 9u);
  const NodeId me = id_from_hex(f["me"]), them = id_from_hex(f["them"]);
  EXPECT_EQ(exchange_identity(me, them), f["identity"]);
  EXPECT_EQ(exchange_identity(them, me), f["identity"]);

  // Each row plays one end against the recorded message of the other. Both ends are thus compared
  // with the file, and not merely with each other.
  struct Side {
    NodeId self, other;
    std::string seed, message, peer_message;
  } sides[] = {{me, them, f["seed_me"], f["message_me"], f["message_them"]},
               {them, me, f["seed_them"], f["message_them"], f["message_me"]}};
  for (const auto& s : sides) {
    const auto seed = unhex(s.seed);
    // The binding takes no part in the message or the key, only in the MACs, so its value does not
    // matter here.
    auto started = Exchange::start_seeded(f["password"], s.self, s.other, binding_of(1), seed_span(seed));
    EXPECT_EQ(hex(started.message), s.message);
    auto confirmation = started.exchange.finish(unhex(s.peer_message));
    ASSERT_TRUE(confirmation) << confirmation.error().joined();
    EXPECT_EQ(hex(confirmation->key()), f["key"]);
  }
}

// Runs python3-spake2 as the peer: it starts its own side, finishes with our
// message and reports its message and key.
struct PythonSide {
  std::string message, key;
};
// The peer gets the identity string ready made, so the ordering of the ids stays our side's job.
// The limit of 60 seconds keeps a hanging interpreter from blocking the run, and a non-zero exit
// throws with the script's own error text.
PythonSide python_respond(std::string_view code, const std::string& identity, const spake2::Message& ours) {
  auto run = nimbrel::testing::run_program(
      {"timeout", "60", "/usr/bin/python3",
       (nimbrel::testing::source_dir() / "tests/nimbrelctl-agent/spake2_peer.py").string(), "respond",
       std::string(code), identity, hex(ours)});
  if (run.status != 0) throw std::runtime_error("spake2_peer.py failed: " + run.err);
  PythonSide out;
  std::istringstream lines(run.out);
  // Reads pairs of a name and a value; whatever is not called "message" is stored as the key.
  for (std::string name, value; lines >> name >> value;) (name == "message" ? out.message : out.key) = value;
  return out;
}

// A wrong code is not an error at this stage: both ends finish, and only the keys differ. Each id
// order is tried with equal and with unequal codes.
TEST(Spake2, AgreesWithPython3Spake2WhicheverIdIsOurs) {
  const NodeId low = id_of(0x11), high = id_of(0xee);
  struct Case {
    NodeId me, them;
    std::string ours, theirs;
    bool same_key;
  } cases[] = {
      {low, high, "48151623", "48151623", true},
      {high, low, "48151623", "48151623", true},
      {low, high, "00000000", "00000000", true},
      {low, high, "48151623", "48151624", false},
      {high, low, "12345678", "87654321", false},
  };
  for (const auto& c : cases) {
    auto ours = Exchange::start(c.ours, c.me, c.them, binding_of(3));
    const PythonSide py = python_respond(c.theirs, exchange_identity(c.me, c.them), ours.message);
    ASSERT_EQ(py.message.size(), 66u);
    auto confirmation = ours.exchange.finish(unhex(py.message));
    ASSERT_TRUE(confirmation) << confirmation.error().joined();
    EXPECT_EQ(hex(confirmation->key()) == py.key, c.same_key) << c.ours << " vs " << c.theirs;
  }
}

TEST(ExchangeFinish, RefusesMalformedMessagesNamingWhy) {
  // Comes from the peer that the exchange in the loop below expects, ids and code included. The
  // rows made from it change one thing each, so only that change can be the reason for the
  // refusal.
  const auto valid = Exchange::start("12345678", id_of(2), id_of(1), binding_of(0)).message;
  std::vector<std::uint8_t> valid_bytes(valid.begin(), valid.end());
  // Puts the correct side byte in front, so a row built this way gets past the length and side
  // checks and is judged by its point.
  auto with_point = [](std::string_view point_hex) {
    auto m = unhex(point_hex);
    m.insert(m.begin(), 0x53);
    return m;
  };
  // The base point plus a point of order two: on the curve, outside the
  // prime-order group.
  std::uint8_t base[32], mixed[32];
  const auto order_two = unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The scalar is the first 32 bytes of the seed, 1 to 32, used without clamping, so the product
  // is a point of the prime-order group. Adding the order-two point then takes it out of the group
  // but leaves it on the curve, and a mere on-curve check would not notice.
  crypto_scalarmult_ed25519_base_noclamp(base, seed_range(1).data());
  ASSERT_EQ(crypto_core_ed25519_add(mixed, base, order_two.data()), 0);
  // x = 0 leaves only the password's blinding pw·S in the message.
  const auto zero_seed = std::vector<std::uint8_t>(spake2::kSeedSize, 0);
  // The code must match the receiver's. Taking off the blinding then leaves the identity point,
  // which would make the shared secret independent of the receiver's own scalar.
  const auto blinding_only =
      Exchange::start_seeded("12345678", id_of(2), id_of(1), binding_of(0), seed_span(zero_seed)).message;

  struct Case {
    std::string name;
    std::vector<std::uint8_t> message;  // empty vector with reflect=true means our own
    bool reflect;
    std::string why;
  } cases[] = {
      {"empty", {}, false, "wrong length"},
      {"32 bytes", {valid_bytes.begin(), valid_bytes.end() - 1}, false, "wrong length"},
      {"34 bytes", [&] { auto m = valid_bytes; m.push_back(0); return m; }(), false, "wrong length"},
      {"66 hex characters", std::vector<std::uint8_t>(66, '5'), false, "wrong length"},
      {"side A", [&] { auto m = valid_bytes; m[0] = 'A'; return m; }(), false, "wrong side"},
      {"side B", [&] { auto m = valid_bytes; m[0] = 'B'; return m; }(), false, "wrong side"},
      {"side zero", [&] { auto m = valid_bytes; m[0] = 0; return m; }(), false, "wrong side"},
      {"identity", with_point("01" + std::string(62, '0')), false, "corrupt message"},
      {"order two", with_point(hex(order_two)), false, "corrupt message"},
      {"y = p, not canonical", with_point("ed" + std::string(60, 'f') + "7f"), false, "corrupt message"},
      {"all ones", with_point(std::string(64, 'f')), false, "corrupt message"},
      {"torsion component", with_point(hex(mixed)), false, "corrupt message"},
      {"our own message", {}, true, "corrupt message"},
      {"the blinding alone", {blinding_only.begin(), blinding_only.end()}, false, "corrupt message"},
  };
  for (const auto& c : cases) {
    // A new exchange for each row, because even a refused message uses one up.
    auto started = Exchange::start("12345678", id_of(1), id_of(2), binding_of(0));
    std::vector<std::uint8_t> message = c.message;
    // Our own message is random and exists only once the exchange has started, so this row cannot
    // be filled in beforehand.
    if (c.reflect) message.assign(started.message.begin(), started.message.end());
    auto result = started.exchange.finish(message);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "pairing message was malformed: " + c.why) << c.name;
  }
}

TEST(ExchangeFinish, IsSpentAfterOneCall) {
  auto a = Exchange::start("12345678", id_of(1), id_of(2), binding_of(0));
  auto b = Exchange::start("12345678", id_of(2), id_of(1), binding_of(0));
  // A refused message spends the exchange as well.
  ASSERT_FALSE(a.exchange.finish(std::vector<std::uint8_t>(3)));
  // This message is a good one that a fresh exchange would accept, so the refusal can only come
  // from the earlier call.
  auto again = a.exchange.finish(b.message);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "this pairing exchange is already finished");
}

// Each round draws new secrets, so the agreement is seen for five different keys. The words are 4
// + 1 + 4 = 9 characters of lowercase hex with a dash at index 4, as in "f6b2-d3a6".
TEST(Confirmation, BothSidesOfAGoodExchangeConfirmAndShowTheSameWords) {
  for (int i = 0; i < 5; ++i) {
    Pair p = run("02020202", "02020202", binding_of(9), binding_of(9));
    EXPECT_TRUE(p.a.verify(p.b.mine())) << "a refuses b";
    EXPECT_TRUE(p.b.verify(p.a.mine())) << "b refuses a";
    const std::string words = p.a.verification_words();
    EXPECT_EQ(words, p.b.verification_words());
    ASSERT_EQ(words.size(), 9u);
    for (std::size_t j = 0; j < words.size(); ++j) {
      if (j == 4) EXPECT_EQ(words[j], '-');
      else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(words[j])) && !std::isupper(words[j])) << words;
    }
  }
}

// One pair differs in the code and one in the binding, so each cause of a failed check is seen by
// itself. Every refusal carries the same message, whether the length, the code or the binding was
// wrong.
TEST(Confirmation, RefusesEveryMacButThePeers) {
  Pair good = run("31313131", "31313131", binding_of(5), binding_of(5));
  Pair wrong_code = run("31313131", "31313132", binding_of(5), binding_of(5));
  Pair relayed = run("31313131", "31313131", binding_of(5), binding_of(6));
  // A relay that forwards the SPAKE2 messages untouched lets both ends derive
  // the same key; only the binding tells the two TLS connections apart.
  ASSERT_EQ(hex(relayed.a.key()), hex(relayed.b.key()));

  const Mac peer = good.b.mine();
  // Changes a single bit. Used on byte 0 and byte 31, it would expose a comparison that skips
  // either end of the MAC.
  auto flipped = [&](std::size_t byte) {
    std::vector<std::uint8_t> m(peer.begin(), peer.end());
    m[byte] ^= 1;
    return m;
  };
  std::vector<std::uint8_t> peer_bytes(peer.begin(), peer.end());
  // The verifier is a pointer because rows check with different confirmations; all of them live in
  // the pairs above, which outlast the table.
  struct Case {
    std::string name;
    const Confirmation* verifier;
    std::vector<std::uint8_t> mac;
  } cases[] = {
      {"empty", &good.a, {}},
      {"31 bytes", &good.a, {peer_bytes.begin(), peer_bytes.end() - 1}},
      {"33 bytes", &good.a, [&] { auto m = peer_bytes; m.push_back(0); return m; }()},
      {"64 hex characters", &good.a, [&] { auto h = hex(peer); return std::vector<std::uint8_t>(h.begin(), h.end()); }()},
      {"our own MAC echoed", &good.a, [&] { auto m = good.a.mine(); return std::vector<std::uint8_t>(m.begin(), m.end()); }()},
      {"first byte flipped", &good.a, flipped(0)},
      {"last byte flipped", &good.a, flipped(31)},
      {"wrong code", &wrong_code.a, [&] { auto m = wrong_code.b.mine(); return std::vector<std::uint8_t>(m.begin(), m.end()); }()},
      {"relayed", &relayed.a, [&] { auto m = relayed.b.mine(); return std::vector<std::uint8_t>(m.begin(), m.end()); }()},
  };
  for (const auto& c : cases) {
    Status s = c.verifier->verify(c.mac);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "key confirmation failed: wrong code, or something is relaying this connection")
        << c.name;
  }
  // A failed check leaves the confirmation usable.
  EXPECT_TRUE(good.a.verify(peer));
  // The words follow the key, so two people comparing them would notice a wrong code as well.
  EXPECT_NE(wrong_code.a.verification_words(), wrong_code.b.verification_words());
}

}  // namespace
}  // namespace nimbrel::agent::pairing
