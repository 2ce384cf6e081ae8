// The channel binding over real TLS 1.3 connections with Ed25519
// certificates: against OpenSSL's own s_client and s_server on loopback, and
// through a relay that terminates TLS towards each end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "nimbrelctl-agent/pairing.h"
#include "nimbrelctl-core/io/fd.h"
#include "tests/nimbrelctl-agent/hex.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::pairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::testing::hex;

// Limits each wait for the openssl tools, whether for a connection or for a line of output.
constexpr auto kWait = 10s;

// One deleter with an overload for each OpenSSL type, so a single alias serves them all.
// unique_ptr does not call it for a null pointer.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A self-signed Ed25519 certificate, in memory and as PEM files.
struct Credentials {
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
  // Given to the openssl tools, which take paths; our own contexts use the objects in memory. The
  // files lie in the caller's temporary directory, so that must last as long as the tool needs
  // them.
  fs::path key_file, cert_file;
};

Credentials make_credentials(const nimbrel::testing::TempDir& dir, const std::string& name) {
  Credentials c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one minute ago, so that rounding or a slightly different clock does not make it not
  // yet valid, until 86400 seconds, one day, from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Names, dates
  // and key must all be set before signing, because the signature covers them.
  X509_set_issuer_name(x, n);
  // The digest is null because Ed25519 does its own hashing, and OpenSSL refuses to sign when one
  // is named.
  if (!c.key || X509_sign(x, c.key.get(), nullptr) == 0) throw std::runtime_error("making a test certificate");
  c.key_file = dir.path() / (name + ".key");
  c.cert_file = dir.path() / (name + ".pem");
  FILE* f = std::fopen(c.key_file.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the tools have no passphrase to ask
  // for.
  PEM_write_PrivateKey(f, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(c.cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  return c;
}

// Peers here are strangers: every certificate is let through, as the
// pairing verifier does before the key exchange has proved anything.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// Minimum and maximum end up equal for both values in use: the default allows TLS 1.3 alone, and
// TLS1_2_VERSION allows 1.2 alone. A handshake therefore cannot settle on another version
// unnoticed.
Owned<SSL_CTX> tls_context(bool server, const Credentials& c, int max_version = TLS1_3_VERSION) {
  Owned<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), max_version == TLS1_3_VERSION ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  SSL_CTX_use_certificate(ctx.get(), c.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), c.key.get());
  // On a server the two flags together ask for a client certificate and insist on one. The
  // callback returns 1 for every certificate, which overrides the error a self-signed chain would
  // otherwise cause.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  return ctx;
}

// Two ends of one TLS connection joined in memory, handshake done.
struct MemoryConnection {
  Owned<SSL> client, server;
};
MemoryConnection connect_in_memory(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  MemoryConnection m{Owned<SSL>(SSL_new(client_ctx)), Owned<SSL>(SSL_new(server_ctx))};
  BIO *client_bio = nullptr, *server_bio = nullptr;
  // Whatever one BIO of the pair is given to write, the other can read. Size 0 picks OpenSSL's
  // default buffer.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Using the same BIO for reading and writing hands over a single reference, so the SSL object
  // frees it once and nothing is left for the caller to free.
  SSL_set_bio(m.client.get(), client_bio, client_bio);
  SSL_set_bio(m.server.get(), server_bio, server_bio);
  SSL_set_connect_state(m.client.get());
  SSL_set_accept_state(m.server.get());
  bool client_done = false, server_done = false;
  // Each end runs until it needs bytes from the other, so they take turns. A result other than 1
  // may just mean "waiting" and is tried again; a handshake that really failed never reaches 1,
  // and the limit of 50 rounds turns it into the exception below.
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) client_done = SSL_do_handshake(m.client.get()) == 1;
    if (!server_done) server_done = SSL_do_handshake(m.server.get()) == 1;
  }
  if (!client_done || !server_done) throw std::runtime_error("in-memory TLS handshake did not finish");
  return m;
}

// A child process whose standard input stays open (OpenSSL's tools end at
// end of input) and whose output goes to a file; killed when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, fs::path output) : output_(std::move(output)) {
    int in[2];
    // Close-on-exec keeps the child from inheriting the write end. If it held one, closing ours
    // would never give it end of input.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives into the
    // new program.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come after descriptor 1 is opened on the file, so that errors land in the same output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // posix_spawnp wants writable char pointers, so they point into this copy, which has to stay
    // alive until the call returns.
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own duplicate by now. Only the write end is kept, and holding it open is
    // what keeps the tool running.
    close(in[0]);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("spawning " + argv[0]);
    }
  }
  ~Child() {
    close(stdin_);
    // The test matters: kill with pid -1 would signal every process the user may signal. Waiting
    // after the kill reaps the child, so no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first match of `pattern` in the output, waiting at most `limit`.
  std::optional<std::smatch> wait_for(const std::regex& pattern, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The body runs before the deadline is looked at, so even a limit of zero reads the file once.
    // After that the whole file is read again every 20 ms, since the child is still writing to it.
    do {
      // Kept in a member because the match holds iterators into this string. A returned match is
      // good only until the next call, or until the Child is gone.
      text_ = nimbrel::testing::read_file(output_);
      std::smatch m;
      if (std::regex_search(text_, m, pattern)) return m;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  // The text as wait_for last read it, for failure messages; empty before the first call.
  const std::string& output() const { return text_; }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string text_;
};

using Socket = core::io::Fd;

// Ten seconds for each read or write, so a peer that stops in mid-handshake causes a failed test
// and not a hang.
void bound_io(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The port is given in host byte order. Port 0 leaves the choice to the kernel.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Lets the tools' hex be compared with ours whatever case they print. The cast is needed because
// tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Asks for all 64 digits, 32 bytes, so a line that is only partly written does not match and the
// wait goes on.
const std::regex kKeyingMaterial("Keying material: ([0-9A-Fa-f]{64})");

// Label and length must both equal what our side exports. In TLS 1.3 the length goes into the
// derivation too, so another length gives different bytes and not just a shorter run of the same
// ones.
std::vector<std::string> exporter_args() {
  return {"-tls1_3", "-keymatexport", std::string(kBindingLabel), "-keymatexportlen", "32"};
}

TEST(ChannelBinding, OurServerSideMatchesOpensslSClient) {
  nimbrel::testing::TempDir dir;
  const Credentials server = make_credentials(dir, "server"), client = make_credentials(dir, "client");
  auto ctx = tls_context(true, server);

  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the tool does, so its connection waits in the queue however early it
  // comes.
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose; the tool is told to connect to it.
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "-cert",
                                   client.cert_file, "-key", client.key_file};
  for (auto& a : exporter_args()) argv.push_back(a);
  Child s_client(argv, dir.path() / "s_client.out");

  pollfd p{listener.get(), POLLIN, 0};
  // accept4 would block for good if the tool died at startup, so the wait for a connection is
  // limited here first.
  ASSERT_EQ(poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1) << "s_client never connected";
  Socket conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  bound_io(conn.get());
  Owned<SSL> ssl(SSL_new(ctx.get()));
  // The SSL object only borrows the descriptor; the Socket still closes it.
  SSL_set_fd(ssl.get(), conn.get());
  ASSERT_EQ(SSL_accept(ssl.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);

  Result<Binding> ours = binding_from_server(ssl.get());
  ASSERT_TRUE(ours) << ours.error().joined();
  // The tool prints its keying material in its own time, after the handshake, so the output is
  // polled.
  auto theirs = s_client.wait_for(kKeyingMaterial, kWait);
  ASSERT_TRUE(theirs) << s_client.output();
  EXPECT_EQ(hex(*ours), lower((*theirs)[1].str()));
}

TEST(ChannelBinding, OurClientSideMatchesOpensslSServer) {
  nimbrel::testing::TempDir dir;
  const Credentials server = make_credentials(dir, "server"), client = make_credentials(dir, "client");
  auto ctx = tls_context(false, client);

  // The tool picks a free port itself because of port 0 and serves one connection. Its -Verify
  // option makes it demand a client certificate, so our certificate is used as well.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                   "-cert", server.cert_file, "-key", server.key_file, "-Verify", "1"};
  for (auto& a : exporter_args()) argv.push_back(a);
  Child s_server(argv, dir.path() / "s_server.out");
  // This line gives the chosen port and also shows that the tool is listening; connecting before
  // it appears could be refused.
  auto accepting = s_server.wait_for(std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"), kWait);
  ASSERT_TRUE(accepting) << s_server.output();

  Socket conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bound_io(conn.get());
  sockaddr_in addr = loopback(std::stoi((*accepting)[1].str()));
  ASSERT_EQ(connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Owned<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), conn.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);

  Result<Binding> ours = binding_from_client(ssl.get());
  ASSERT_TRUE(ours) << ours.error().joined();
  auto theirs = s_server.wait_for(kKeyingMaterial, kWait);
  ASSERT_TRUE(theirs) << s_server.output();
  EXPECT_EQ(hex(*ours), lower((*theirs)[1].str()));
}

TEST(ChannelBinding, ARelayGetsDifferentBindingsAndConfirmationFails) {
  nimbrel::testing::TempDir dir;
  const Credentials a = make_credentials(dir, "a"), b = make_credentials(dir, "b"),
                    relay = make_credentials(dir, "relay");
  auto a_client = tls_context(false, a), b_server = tls_context(true, b);
  auto relay_server = tls_context(true, relay), relay_client = tls_context(false, relay);

  // a dials the relay, the relay dials b.
  MemoryConnection first = connect_in_memory(a_client.get(), relay_server.get());
  // The relay is the server on the first leg and the client on the second, so it completes two
  // separate handshakes with separate secrets.
  MemoryConnection second = connect_in_memory(relay_client.get(), b_server.get());
  Binding at_a = binding_from_client(first.client.get()).value();
  Binding at_b = binding_from_server(second.server.get()).value();
  // Each leg agrees with itself; the legs differ.
  EXPECT_EQ(hex(binding_from_server(first.server.get()).value()), hex(at_a));
  // Client and server functions must agree on one connection; otherwise the inequality below could
  // come from the side and not from the leg.
  EXPECT_EQ(hex(binding_from_client(second.client.get()).value()), hex(at_b));
  EXPECT_NE(hex(at_a), hex(at_b));

  // The relay forwards the exchange untouched; the ids are what each side
  // would believe of the other.
  NodeId::Bytes ia, ib;
  ia.fill(0x0a);
  ib.fill(0x0b);
  // Both ends use the same code and matching ids, so the binding is the only input that differs.
  auto side_a = Exchange::start("27182818", NodeId(ia), NodeId(ib), at_a);
  auto side_b = Exchange::start("27182818", NodeId(ib), NodeId(ia), at_b);
  auto conf_a = side_a.exchange.finish(side_b.message);
  auto conf_b = side_b.exchange.finish(side_a.message);
  // The key agreement itself succeeds through the relay. Only the MAC check afterwards reveals it,
  // and it does so at both ends.
  ASSERT_TRUE(conf_a && conf_b);
  Status a_checks = conf_a->verify(conf_b->mine());
  Status b_checks = conf_b->verify(conf_a->mine());
  ASSERT_FALSE(a_checks);
  ASSERT_FALSE(b_checks);
  EXPECT_EQ(a_checks.error().message(),
            "key confirmation failed: wrong code, or something is relaying this connection");
}

TEST(ChannelBinding, RefusesAConnectionThatCannotExport) {
  nimbrel::testing::TempDir dir;
  const Credentials c = make_credentials(dir, "c");
  auto client13 = tls_context(false, c), server13 = tls_context(true, c);
  auto client12 = tls_context(false, c, TLS1_2_VERSION), server12 = tls_context(true, c, TLS1_2_VERSION);
  // Never connected to anything, so its handshake has not even begun.
  Owned<SSL> fresh(SSL_new(client13.get()));
  // Its handshake is complete, which leaves the version as the only ground for refusal.
  MemoryConnection old = connect_in_memory(client12.get(), server12.get());

  struct Case {
    std::string name;
    SSL* ssl;
    std::string why;
  } cases[] = {
      {"no connection", nullptr, "there is no TLS connection"},
      {"before the handshake", fresh.get(), "the TLS handshake has not finished"},
      {"TLS 1.2", old.client.get(), "the connection uses TLSv1.2, not TLSv1.3"},
  };
  for (const auto& c : cases) {
    // Both functions get the same object, so the client end of the old connection also goes to
    // binding_from_server. The answer has to depend on the state of the connection, not on which
    // side asks.
    for (auto* binding : {&binding_from_client, &binding_from_server}) {
      Result<Binding> r = (*binding)(c.ssl);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().joined(), "exporting TLS keying material: " + c.why) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel::agent::pairing
