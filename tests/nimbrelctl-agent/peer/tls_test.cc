/*
 * Tests how a node's identity travels through its TLS certificate: building the certificate,
 * reading a peer's id back out of it, applying the pin policy to that id, and running whole
 * handshakes over loopback. Expected values come from the openssl command line and Python's
 * hashlib where possible, so the code under test is not compared with itself. The verifier tests
 * call check_peer directly, while the handshake tests spawn a server and a client coroutine on one
 * io_context and read the outcomes from the fixture's optionals once run() returns. Each fixture
 * keeps its pin store in its own temporary directory, and tests change that store between checks
 * to see whether the policy follows.
 */
#include "nimbrelctl-agent/peer/tls.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/peer/framing.h"
#include "tests/nimbrelctl-agent/peer/child.h"
#include "tests/nimbrelctl-agent/peer/two_keys.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::peer::tls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using nimbrel::testing::Child;
using nimbrel::testing::run_tool;
using nimbrel::testing::TempDir;
using protocol::NodeId;
using Stream = asio::ssl::stream<tcp::socket>;
using nimbrel::testing::real_files;

constexpr const char* kPython = "/usr/bin/python3";

// A file that cannot be opened reads as an empty string, not as an error; peer_identity then gets
// empty input and refuses it.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary);
  // The stream is flushed and closed when the function returns, so a tool started afterwards reads
  // the complete file.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The high half comes first, so 0xAF becomes "af", which is the order Python's bytes.fromhex
    // expects.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A failed ASSERT here ends only this helper. The calling test carries on with the failure
// recorded and the id possibly not pinned.
void pin(const pins::PinStore& store, const NodeId& id) {
  pins::Pin p;
  p.id = id;
  p.public_key = std::string(64, '0');
  p.name = protocol::DisplayName("peer");
  ASSERT_TRUE(store.add(p));
}

// A certificate and key made by `openssl req`, and the node id of its key
// as Python's hashlib derives it from the DER public key openssl exports.
struct ToolCert {
  fs::path cert, key;       // PEM
  fs::path der;             // the certificate as DER
  std::optional<NodeId> id;  // for Ed25519 keys
};

// Runs openssl req for a self-signed certificate, converts it to DER, and for Ed25519 keys also
// derives the node id outside the code under test. The name is both the file stem and the common
// name, so two certificates in one directory need different names. Failed tools are reported with
// EXPECT, so a ToolCert is returned even then.
ToolCert tool_cert(const fs::path& dir, const std::string& name, const std::vector<std::string>& newkey,
                   const std::vector<std::string>& extra = {}) {
  ToolCert c{dir / (name + ".pem"), dir / (name + ".key"), dir / (name + ".der"), std::nullopt};
  // With -nodes the key is written without a passphrase and -batch suppresses the questions, so
  // the command cannot stop to wait for input.
  std::vector<std::string> argv{"openssl", "req", "-x509", "-nodes", "-batch", "-days", "2", "-subj", "/CN=" + name,
                                "-keyout", c.key.string(), "-out", c.cert.string()};
  argv.insert(argv.end(), newkey.begin(), newkey.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto made = run_tool(argv, dir);
  EXPECT_EQ(made.status, 0) << made.output;
  auto der = run_tool({"openssl", "x509", "-in", c.cert.string(), "-outform", "DER", "-out", c.der.string()}, dir);
  EXPECT_EQ(der.status, 0) << der.output;
  // The size is tested first so that the index is valid. The RSA arguments also number two, and it
  // is the second one, "rsa:2048", that keeps them out of this branch.
  if (newkey.size() == 2 && newkey[1] == "ed25519") {
    fs::path pub = dir / (name + ".pub.der");
    auto exported = run_tool({"openssl", "pkey", "-in", c.key.string(), "-pubout", "-outform", "DER", "-out", pub.string()},
                             dir);
    EXPECT_EQ(exported.status, 0) << exported.output;
    // An exported Ed25519 public key is 44 bytes, 12 of header and then the 32 of the key, so the
    // last 32 are the raw key that gets hashed. The empty end keeps a newline out of the text
    // given to NodeId::parse.
    auto digest = run_tool({kPython, "-c",
                            "import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                            "print(hashlib.sha256(d[-32:]).hexdigest(), end='')",
                            pub.string()},
                           dir);
    EXPECT_EQ(digest.status, 0) << digest.output;
    // If the digest does not parse, the id stays empty, which is why tests assert that it is
    // present before they dereference it.
    if (auto id = NodeId::parse(digest.output)) c.id = *id;
  }
  return c;
}

// tool_cert recognises this list by its exact length and second element; an extra option added
// here would leave the id unset.
const std::vector<std::string> kEd25519{"-newkey", "ed25519"};
const std::vector<std::string> kRsa{"-newkey", "rsa:2048"};
const std::vector<std::string> kEcdsa{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};

// ---------------------------------------------------------------- the certificate

TEST(PeerCertificate, OpensslReadsTheFieldsOfANodeCertificate) {
  TempDir dir;
  auto id = identity::Identity::generate();
  auto made = certificate_for(id);
  ASSERT_TRUE(made) << made.error().joined();
  write_bytes(dir.path() / "node.der", made->certificate);
  write_bytes(dir.path() / "node.key", made->private_key);
  const std::string node = id.node_id().to_string();

  auto text = run_tool({"openssl", "x509", "-inform", "DER", "-in", "node.der", "-noout", "-text"}, dir.path());
  ASSERT_EQ(text.status, 0) << text.output;
  // The spacing belongs to the match: openssl pads a one-digit day to two columns, as in "Jan  1",
  // and puts the alternative name on an indented line of its own.
  for (const std::string& line :
       {std::string("Version: 3 (0x2)"), std::string("Signature Algorithm: ED25519"), "Issuer: CN = " + node,
        "Subject: CN = " + node, std::string("Not Before: Jan  1 00:00:00 1975 GMT"),
        std::string("Not After : Jan  1 00:00:00 4096 GMT"), std::string("Public Key Algorithm: ED25519"),
        std::string("X509v3 Subject Alternative Name: \n                DNS:") + node}) {
    EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
  }
  // The alternative name is the one extension.
  std::size_t extensions = 0;
  // Each search restarts one character past the previous hit, so the loop advances and ends when
  // no heading is left.
  for (std::size_t at = text.output.find("X509v3 "); at != std::string::npos; at = text.output.find("X509v3 ", at + 1)) {
    ++extensions;
  }
  EXPECT_EQ(extensions, 2u) << text.output;  // the "X509v3 extensions:" heading and the name

  // Names as UTF8String; the serial from the key's digest, computed apart
  // (openssl prints whole bytes, so an odd count of digits gains a zero).
  auto asn1 = run_tool({"openssl", "asn1parse", "-inform", "DER", "-in", "node.der"}, dir.path());
  EXPECT_NE(asn1.output.find("UTF8STRING        :" + node), std::string::npos) << asn1.output;
  auto serial = run_tool({"openssl", "x509", "-inform", "DER", "-in", "node.der", "-noout", "-serial"}, dir.path());
  // The serial is the first 20 bytes of the SHA-256 of the raw public key, with the top bit
  // cleared so that the integer is positive and still fits in 20 bytes. A first byte of 0x85
  // becomes 0x05, the number then prints as 39 digits starting with 5, and the added zero makes it
  // 40.
  auto expected = run_tool({kPython, "-c",
                            "import hashlib,sys; d=bytearray(hashlib.sha256(bytes.fromhex(sys.argv[1])).digest()[:20]); "
                            "d[0]&=0x7f; h=format(int.from_bytes(d,'big'),'X'); print('serial=' + '0'*(len(h)%2) + h)",
                            to_hex(id.public_key())},
                           dir.path());
  // The comparison covers the whole output, including the "serial=" label and the closing newline
  // that both commands print.
  EXPECT_EQ(serial.output, expected.output);

  // The private key is PKCS#8 of the same key.
  auto from_key = run_tool({"openssl", "pkey", "-inform", "DER", "-in", "node.key", "-pubout"}, dir.path());
  auto from_cert = run_tool({"openssl", "x509", "-inform", "DER", "-in", "node.der", "-noout", "-pubkey"}, dir.path());
  EXPECT_EQ(from_key.status, 0) << from_key.output;
  // Both commands print the public key in the same PEM form, so equal text means the private key
  // belongs to the certificate.
  EXPECT_EQ(from_key.output, from_cert.output);
}

TEST(PeerIdentity, OfANodeCertificateIsTheNodesOwn) {
  auto id = identity::Identity::generate();
  auto made = certificate_for(id);
  ASSERT_TRUE(made);
  auto peer = peer_identity(made->certificate);
  ASSERT_TRUE(peer) << peer.error().joined();
  EXPECT_EQ(peer->id, id.node_id());
  EXPECT_EQ(peer->key, id.public_key());
}

// The key comes from the parsed SubjectPublicKeyInfo: an Ed25519 key hidden
// in an extension of an RSA certificate does not make it one. In an Ed25519
// certificate a second key prefix anywhere makes it ambiguous.
TEST(PeerIdentity, ComesFromTheParsedSubjectPublicKeyInfoAlone) {
  TempDir dir;
  // Twelve bytes of header as 24 hex digits, then 64 digits for 32 key bytes of 0x11: the full
  // 44-byte encoding of an Ed25519 public key, placed as an extension's value.
  const std::string planted = "DER:302a300506032b6570032100" + std::string(64, '1');
  const std::string no_key = "certificate carries no Ed25519 public key";
  const std::string two_keys =
      "certificate carries more than one Ed25519 public key, so which one authenticated it is ambiguous. Refusing "
      "rather than guessing.";
  struct Case {
    std::string name;
    std::vector<std::string> newkey;
    std::vector<std::string> extra;
    std::string refusal;  // empty: the certificate's own key is the identity
  };
  for (const Case& c : {Case{"ed", kEd25519, {}, ""}, Case{"rsa", kRsa, {}, no_key}, Case{"ecdsa", kEcdsa, {}, no_key},
                        Case{"rsa-planted", kRsa, {"-addext", "1.2.3.4=" + planted}, no_key},
                        Case{"ed-planted", kEd25519, {"-addext", "1.2.3.4=" + planted}, two_keys},
                        // The prefix alone, with no key bytes after it.
                        Case{"ed-prefix", kEd25519, {"-addext", "1.2.3.4=DER:302a300506032b6570032100"}, two_keys}}) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file stem in the shared directory, so a repeated name would
    // overwrite an earlier case's files.
    auto cert = tool_cert(dir.path(), c.name, c.newkey, c.extra);
    auto peer = peer_identity(as_bytes(read_bytes(cert.der)));
    if (c.refusal.empty()) {
      ASSERT_TRUE(peer) << peer.error().joined();
      // Only Ed25519 certificates get an id from tool_cert, so a case with an empty refusal has to
      // use kEd25519.
      ASSERT_TRUE(cert.id);
      EXPECT_EQ(peer->id, *cert.id);
    } else {
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().joined(), c.refusal);
    }
  }
  // Unlike the cases above, the second key here is a real generated one, and the certificate is
  // built through the OpenSSL library and not by the command line.
  testing::TwoKeys crafted;
  auto peer = peer_identity(crafted.certificate);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().joined(), two_keys);
}

TEST(PeerIdentity, RefusesWhatIsNoCertificateOrNoCurvePoint) {
  auto id = identity::Identity::generate();
  auto made = certificate_for(id);
  ASSERT_TRUE(made);
  // The outer DER length still announces the full certificate, so 60 bytes cannot parse. The
  // refusal is worded as for a certificate with no Ed25519 key, not as a parsing error.
  std::vector<std::uint8_t> cut(made->certificate.begin(), made->certificate.begin() + 60);
  auto truncated = peer_identity(cut);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().joined(), "certificate carries no Ed25519 public key");
  EXPECT_FALSE(peer_identity(std::span<const std::uint8_t>{}));

  // The same certificate with its key bytes replaced by 2^255 - 1, which is
  // above the field prime and so encodes no point.
  std::vector<std::uint8_t> bent = made->certificate;
  // Finds the 32 raw key bytes inside the DER. Overwriting them in place keeps every length the
  // same, so the certificate still parses and the refusal has to come from the point check.
  auto at = std::search(bent.begin(), bent.end(), id.public_key().begin(), id.public_key().end());
  ASSERT_NE(at, bent.end());
  // Ed25519 keys are little-endian, so 31 bytes of 0xFF and a final 0x7F make 2^255 - 1. The field
  // prime is 2^255 - 19, which this exceeds by 18.
  std::fill(at, at + 31, 0xFF);
  *(at + 31) = 0x7F;
  auto off_curve = peer_identity(bent);
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error().joined(), "public key is not a valid Ed25519 point");
}

// ---------------------------------------------------------------- the verifier

class PeerVerifier : public ::testing::Test {
 protected:
  PeerVerifier() : store_(real_files(), dir_.path()) {
    auto made = certificate_for(peer_);
    cert_ = made->certificate;
  }
  // The directory is declared before the store because members are built in this order and the
  // store takes its path.
  TempDir dir_;
  pins::PinStore store_;
  identity::Identity peer_ = identity::Identity::generate();
  std::vector<std::uint8_t> cert_;
  std::string peer_text() const { return peer_.node_id().to_string(); }
};

// One verifier object serves all three checks, before pinning, after it and after removal, so a
// verifier that loaded the pins once at construction would fail here.
TEST_F(PeerVerifier, PinnedAdmitsPinnedIdsOnlyAndReadsThePinsEveryTime) {
  auto v = PinnedPeerVerifier::pinned(store_, std::nullopt);
  auto refused = v->check_peer(cert_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "peer " + peer_text() + " is not paired");
  pin(store_, peer_.node_id());
  auto admitted = v->check_peer(cert_);
  ASSERT_TRUE(admitted) << admitted.error().joined();
  EXPECT_EQ(admitted->id, peer_.node_id());
  ASSERT_TRUE(store_.remove(peer_.node_id()));
  EXPECT_FALSE(v->check_peer(cert_));
}

// Being pinned and being expected are separate conditions: the peer is in the store, yet the error
// names both ids and does not say it is unpaired. The last check uses the same store with the
// right expected id and passes.
TEST_F(PeerVerifier, AnExpectedIdRefusesEveryOtherEvenWhenPinned) {
  auto other = identity::Identity::generate();
  pin(store_, peer_.node_id());
  auto v = PinnedPeerVerifier::pinned(store_, other.node_id());
  auto r = v->check_peer(cert_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "connected to " + peer_text() + ", expected " + other.node_id().to_string());
  EXPECT_TRUE(PinnedPeerVerifier::pinned(store_, peer_.node_id())->check_peer(cert_));
}

TEST_F(PeerVerifier, WhileJoiningAdmitsStrangersOnlyWhileTheCheckSaysSo) {
  std::atomic<bool> open{true};
  std::atomic<int> calls{0};
  // The callback holds references to the locals above, so they have to outlive the verifier.
  auto v = PinnedPeerVerifier::while_joining(store_, [&] {
    ++calls;
    return open.load();
  });
  auto pinned_one = identity::Identity::generate();
  pin(store_, pinned_one.node_id());
  auto pinned_cert = certificate_for(pinned_one)->certificate;

  EXPECT_TRUE(v->check_peer(cert_));
  EXPECT_TRUE(v->check_peer(pinned_cert));
  open = false;
  auto refused = v->check_peer(cert_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "peer " + peer_text() + " is not paired");
  // Closing the window shuts out strangers only; a pinned peer is still admitted through the
  // store.
  EXPECT_TRUE(v->check_peer(pinned_cert));
  // Two checks while open and two after closing. The callback runs once per check, for pinned
  // peers as well, so its answer is not remembered from one peer to the next.
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(PeerVerifier, ADamagedPinStoreFailsOnlyTheVerifiersThatReadIt) {
  // JSON cut off in the middle of a value, written to the file the store reads its pins from.
  dir_.write("peers.json", "[{\"id\": tru");
  bool open = true;
  auto joining = PinnedPeerVerifier::while_joining(store_, [&] { return open; });
  // The pairing verifier and the open joining one admit the peer without needing the pins, so the
  // damaged file does not matter to them.
  EXPECT_TRUE(PinnedPeerVerifier::pairing(store_)->check_peer(cert_));
  EXPECT_TRUE(joining->check_peer(cert_));
  // With the window closed the joining verifier falls back to the pins, and it must report the
  // damage as an error instead of treating the store as empty and calling the peer unpaired.
  open = false;
  for (const auto& v : {joining, PinnedPeerVerifier::pinned(store_, std::nullopt)}) {
    auto r = v->check_peer(cert_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("reading the pin store: parsing ")) << r.error().joined();
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

// Uses the pairing verifier because it admits peers that are not pinned, so the refusal can come
// only from the certificate. check_peer puts "peer certificate: " in front of the error
// peer_identity gives.
TEST_F(PeerVerifier, RefusesACertificateWithoutAnEd25519KeyWhateverThePolicy) {
  auto rsa = tool_cert(dir_.path(), "rsa", kRsa);
  auto r = PinnedPeerVerifier::pairing(store_)->check_peer(as_bytes(read_bytes(rsa.der)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined(), "peer certificate: certificate carries no Ed25519 public key");
}

TEST_F(PeerVerifier, RendersItsFieldsButNotTheCheck) {
  auto v = PinnedPeerVerifier::while_joining(store_, [] { return true; });
  EXPECT_EQ(debug(*v), "PinnedPeerVerifier { pins: " + pins::debug(store_) +
                           ", expect: None, allow_unpinned: While(..), supported: \"ed25519\" }");
}

// ---------------------------------------------------------------- handshakes

// One loopback listener, run on this thread with a time limit.
class Handshakes : public ::testing::Test {
 protected:
  Handshakes() : store_(real_files(), dir_.path()) {}

  // The acceptor binds to port 0 and the system picks a free port, so the real number has to be
  // asked for here.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one connection and runs the server side of the handshake; after
  // a success the server sends one frame and closes.
  asio::awaitable<void> serve_one(asio::ssl::context& ctx) {
    // The error comes back as a value. A thrown one would be dropped by asio::detached, and the
    // test would see only an empty result.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      server_result_ = fail(stream_error(ec));
      co_return;
    }
    Stream s(std::move(socket), ctx);
    auto st = co_await handshake(s, asio::ssl::stream_base::server);
    if (!st) {
      server_result_ = fail(std::move(st.error()));
      co_return;
    }
    // Recorded before the frame is written, so the result describes the handshake alone, whatever
    // becomes of the write.
    server_result_ = connected_peer(s.native_handle());
    const PeerFrame hi{PeerFrame::Commit{"hi"}};
    (void)co_await write_frame(s, hi);
  }

  // Connects, runs the client side of the handshake, then reads one frame.
  asio::awaitable<void> dial(asio::ssl::context& ctx, std::uint16_t port) {
    Stream s(io_, ctx);
    auto [ec] = co_await s.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) {
      client_result_ = fail(stream_error(ec));
      co_return;
    }
    auto st = co_await handshake(s, asio::ssl::stream_base::client);
    if (!st) {
      client_result_ = fail(std::move(st.error()));
      co_return;
    }
    // Kept apart from client_result_ because the client's handshake can succeed and the read after
    // it still fail, when the server refuses the client's certificate.
    client_peer_ = connected_peer(s.native_handle());
    auto frame = co_await read_frame(s);
    if (!frame) {
      client_result_ = fail(std::move(frame.error()));
      co_return;
    }
    client_result_ = *frame;
  }

  // Returns as soon as both coroutines finish; the limit matters only if one hangs, and then its
  // result stays empty for the test's assertion to catch. The restart is needed because a context
  // that has run out of work stays stopped, and a second run would return at once.
  void run(std::chrono::seconds limit = 10s) {
    io_.restart();
    io_.run_for(limit);
  }

  TempDir dir_;
  pins::PinStore store_;
  asio::io_context io_;
  // Listening starts with the fixture, so a client that connects before serve_one reaches its
  // accept waits in the queue and is not turned away. The io_context has to be declared first, as
  // the acceptor is built on it.
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  identity::Identity server_id_ = identity::Identity::generate();
  identity::Identity client_id_ = identity::Identity::generate();
  // Two layers: an empty optional means the coroutine never got as far as an outcome, while the
  // Result inside tells success from refusal. Tests therefore check both before they read either
  // side.
  std::optional<Result<PeerIdentity>> server_result_;
  std::optional<Result<PeerFrame>> client_result_;
  std::optional<Result<PeerIdentity>> client_peer_;
};

TEST_F(Handshakes, PinnedNodesExchangeFramesAndLearnEachOthersIds) {
  pin(store_, server_id_.node_id());
  pin(store_, client_id_.node_id());
  auto server = server_config(server_id_, PinnedPeerVerifier::pinned(store_, std::nullopt));
  auto client = client_config(client_id_, PinnedPeerVerifier::pinned(store_, server_id_.node_id()));
  ASSERT_TRUE(server && client);
  // The coroutines hold references to the two contexts, so server and client must stay alive until
  // run() returns. Nothing executes before run(), which then interleaves both sides on this
  // thread.
  asio::co_spawn(io_, serve_one(*server), asio::detached);
  asio::co_spawn(io_, dial(*client, port()), asio::detached);
  run();

  ASSERT_TRUE(server_result_ && *server_result_) << server_result_->error().joined();
  EXPECT_EQ((*server_result_)->id, client_id_.node_id());
  ASSERT_TRUE(client_peer_ && *client_peer_);
  EXPECT_EQ((*client_peer_)->id, server_id_.node_id());
  ASSERT_TRUE(client_result_ && *client_result_) << client_result_->error().joined();
  EXPECT_EQ(**client_result_, (PeerFrame{PeerFrame::Commit{"hi"}}));
}

// In TLS 1.3 the client finishes its side first, so a refusal of its
// certificate reaches it as the server's alert at its first read; the alert
// must be named the way users are advised about it.
TEST_F(Handshakes, AnUnpinnedClientHearsTheServersAlertByName) {
  auto server = server_config(server_id_, PinnedPeerVerifier::pinned(store_, std::nullopt));
  // The pairing policy lets the client accept the unpinned server, so the server's refusal is the
  // only one in play.
  auto client = client_config(client_id_, PinnedPeerVerifier::pairing(store_));
  ASSERT_TRUE(server && client);
  asio::co_spawn(io_, serve_one(*server), asio::detached);
  asio::co_spawn(io_, dial(*client, port()), asio::detached);
  run();

  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_EQ(server_result_->error().joined(), "peer " + client_id_.node_id().to_string() + " is not paired");
  ASSERT_TRUE(client_result_ && !*client_result_);
  EXPECT_NE(client_result_->error().joined().find("received TLS alert HandshakeFailure"), std::string::npos)
      << client_result_->error().joined();
}

TEST_F(Handshakes, TheDiallerRefusesAServerThatIsNotTheExpectedNode) {
  auto elsewhere = identity::Identity::generate();
  auto server = server_config(server_id_, PinnedPeerVerifier::pairing(store_));
  auto client = client_config(client_id_, PinnedPeerVerifier::pinned(store_, elsewhere.node_id()));
  ASSERT_TRUE(server && client);
  asio::co_spawn(io_, serve_one(*server), asio::detached);
  asio::co_spawn(io_, dial(*client, port()), asio::detached);
  run();

  ASSERT_TRUE(client_result_ && !*client_result_);
  EXPECT_EQ(client_result_->error().joined(), "connected to " + server_id_.node_id().to_string() + ", expected " +
                                                  elsewhere.node_id().to_string());
  // The server is still waiting for the client's certificate when the dialler gives up, so here
  // the alert fails the server's handshake itself and not a later read.
  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_EQ(server_result_->error().joined(), "received TLS alert HandshakeFailure");
}

// One listener configuration serves many handshakes: a pin added after it
// was built counts at the next connection, and none is resumed past it.
TEST_F(Handshakes, AListenerSeesPinChangesAtTheNextHandshake) {
  pin(store_, server_id_.node_id());
  auto server = server_config(server_id_, PinnedPeerVerifier::pinned(store_, std::nullopt));
  auto client = client_config(client_id_, PinnedPeerVerifier::pinned(store_, server_id_.node_id()));
  ASSERT_TRUE(server && client);
  // The three rounds go from refused to admitted and back to refused, all with the same two
  // contexts. The last round would fail if a resumed session skipped the certificate check.
  for (bool pinned : {false, true, false}) {
    SCOPED_TRACE(pinned);
    if (pinned) pin(store_, client_id_.node_id());
    if (!pinned) (void)store_.remove(client_id_.node_id());
    // Without the reset a round that produced no outcome would be judged by the previous round's
    // result.
    server_result_.reset();
    asio::co_spawn(io_, serve_one(*server), asio::detached);
    asio::co_spawn(io_, dial(*client, port()), asio::detached);
    run();
    ASSERT_TRUE(server_result_);
    // The error is read only in the pinned round, where a failed expectation means that there is
    // one; in the other rounds a failure means the Result holds a value.
    EXPECT_EQ(server_result_->has_value(), pinned) << (pinned ? server_result_->error().joined() : "");
  }
}

TEST_F(Handshakes, APeerThatHangsUpIsAClosedConnection) {
  auto server = server_config(server_id_, PinnedPeerVerifier::pairing(store_));
  ASSERT_TRUE(server);
  asio::co_spawn(io_, serve_one(*server), asio::detached);
  // The lambda itself is handed over, not the awaitable from calling it, so co_spawn keeps its
  // captures alive for as long as the coroutine runs.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        tcp::socket s(io_);
        // The socket closes as the coroutine ends, right after connecting and without a byte sent,
        // so the server meets the end of the stream while waiting for the first handshake message.
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port()}, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  run();
  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_EQ(server_result_->error().joined(), "connection closed during the TLS handshake");
}

// A certificate with a second key is refused during the handshake in every
// role a peer certificate is checked in, whatever the pins say: pinned, and
// expected where the verifier expects an id.
TEST_F(Handshakes, ACertificateWithASecondKeyIsRefusedInEveryRole) {
  const testing::TwoKeys crafted;
  // With its own id pinned, the crafted peer passes every pin rule in the table below, and only
  // the second key is left as a reason to refuse it.
  pin(store_, crafted.own.node_id());
  struct Case {
    std::string name;
    bool we_listen;
    Verifier verifier;
  };
  const std::vector<Case> cases{
      {"the peer listener", true, PinnedPeerVerifier::while_joining(store_, [] { return true; })},
      {"the listener of a pinned-only verifier", true, PinnedPeerVerifier::pinned(store_, std::nullopt)},
      {"the pairing listener", true, PinnedPeerVerifier::pairing(store_)},
      {"the dialler of a pinned peer", false, PinnedPeerVerifier::pinned(store_, crafted.own.node_id())},
      {"the pairing dialler", false, PinnedPeerVerifier::pairing(store_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both results are cleared because the cases alternate between reading the server's and the
    // client's.
    server_result_.reset();
    client_result_.reset();
    auto ours = c.we_listen ? server_config(server_id_, c.verifier) : client_config(client_id_, c.verifier);
    ASSERT_TRUE(ours) << ours.error().joined();
    // The crafted side takes the opposite role: when we listen it gets a client context, otherwise
    // a server one.
    auto theirs = crafted.context(!c.we_listen);
    asio::co_spawn(io_, serve_one(c.we_listen ? *ours : theirs), asio::detached);
    asio::co_spawn(io_, dial(c.we_listen ? theirs : *ours, port()), asio::detached);
    run();
    // Only our own side is examined, since that is where the verifier runs and where its full text
    // is available.
    if (c.we_listen) {
      ASSERT_TRUE(server_result_ && !*server_result_);
      EXPECT_EQ(server_result_->error().joined(), testing::kTwoKeysRefusal);
    } else {
      ASSERT_TRUE(client_result_ && !*client_result_);
      EXPECT_EQ(client_result_->error().joined(), testing::kTwoKeysRefusal);
    }
  }
}

// ---------------------------------------------------------------- against OpenSSL's own tools

class AgainstOpenssl : public Handshakes {
 protected:
  // Runs our listener for one connection from `openssl s_client` with `args`.
  void serve_s_client(const std::vector<std::string>& args) {
    // A new configuration is built for each call, while the listener and the store belong to the
    // fixture, so pins added between two calls carry over to the second.
    auto server = server_config(server_id_, PinnedPeerVerifier::pinned(store_, std::nullopt));
    ASSERT_TRUE(server) << server.error().joined();
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port())};
    argv.insert(argv.end(), args.begin(), args.end());
    // The client may connect before the accept is spawned; the fixture's acceptor is already
    // listening and holds the connection until run().
    Child client(argv, dir_.path());
    ASSERT_TRUE(client.started());
    server_result_.reset();
    asio::co_spawn(io_, serve_one(*server), asio::detached);
    run();
  }
};

TEST_F(AgainstOpenssl, AListenerRefusesTls12) {
  // The option limits openssl to TLS 1.2, so no common version exists. The error says "sent"
  // because our listener is the end that raises the alert.
  serve_s_client({"-tls1_2"});
  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_NE(server_result_->error().joined().find("(sent TLS alert ProtocolVersion)"), std::string::npos)
      << server_result_->error().joined();
}

TEST_F(AgainstOpenssl, AListenerRefusesAClientWithoutCertificate) {
  // No -cert is given, so the client answers the certificate request with an empty list. The
  // failure comes from TLS, before there is a certificate from which to take an id.
  serve_s_client({"-tls1_3"});
  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_NE(server_result_->error().joined().find("(sent TLS alert CertificateRequired)"), std::string::npos)
      << server_result_->error().joined();
}

TEST_F(AgainstOpenssl, AListenerAdmitsAnOpensslCertificateOnceItsNodeIdIsPinned) {
  // The common name is "client" and not a node id, so admission later in the test shows that the
  // identity is taken from the key and not from the subject.
  auto cert = tool_cert(dir_.path(), "client", kEd25519);
  ASSERT_TRUE(cert.id);
  const std::vector<std::string> args{"-tls1_3", "-cert", cert.cert.string(), "-key", cert.key.string()};

  serve_s_client(args);
  ASSERT_TRUE(server_result_ && !*server_result_);
  // The id in the refusal must equal the one Python computed, so even the refused round checks how
  // the id is derived.
  EXPECT_EQ(server_result_->error().joined(), "peer " + cert.id->to_string() + " is not paired");

  pin(store_, *cert.id);
  serve_s_client(args);
  ASSERT_TRUE(server_result_ && *server_result_) << server_result_->error().joined();
  EXPECT_EQ((*server_result_)->id, *cert.id);
}

TEST_F(AgainstOpenssl, AListenerRefusesAnOpensslClientWhoseCertificateCarriesTwoKeys) {
  const testing::TwoKeys crafted;
  crafted.write_pem(dir_.path() / "two.pem", dir_.path() / "two.key");
  // Pinned so that the refusal cannot be the ordinary one for an unpaired peer.
  pin(store_, crafted.own.node_id());
  serve_s_client({"-tls1_3", "-cert", (dir_.path() / "two.pem").string(), "-key", (dir_.path() / "two.key").string()});
  ASSERT_TRUE(server_result_ && !*server_result_);
  EXPECT_EQ(server_result_->error().joined(), testing::kTwoKeysRefusal);
}

TEST_F(AgainstOpenssl, OurDiallerCannotCompleteWithAnRsaServer) {
  auto cert = tool_cert(dir_.path(), "server", kRsa);
  // Port 0 lets the system choose, so the number has to be read from the server's output. With
  // -naccept 1 the server stops after one connection.
  Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-cert", cert.cert.string(), "-key",
                cert.key.string(), "-naccept", "1"},
               dir_.path());
  ASSERT_TRUE(server.wait_for("ACCEPT 127.0.0.1:", 10s)) << server.output();
  ASSERT_TRUE(server.wait_for("\n", 5s));
  auto at = server.output().find("ACCEPT 127.0.0.1:");
  auto port = static_cast<std::uint16_t>(std::stoi(server.output().substr(at + 17)));

  auto client = client_config(client_id_, PinnedPeerVerifier::pairing(store_));
  ASSERT_TRUE(client);
  asio::co_spawn(io_, dial(*client, port), asio::detached);
  run();
  ASSERT_TRUE(client_result_ && !*client_result_);
  // The alert is received, not sent: the RSA server ends the handshake itself, so the failure is
  // not a refusal by the pairing verifier.
  EXPECT_EQ(client_result_->error().joined(), "received TLS alert HandshakeFailure");
}

}  // namespace
}  // namespace nimbrel::agent::peer::tls
