#include "nimbrelctl-agent/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "tests/support/testing.h"

namespace nimbrel::agent::identity {
namespace {
namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::run_program;
using nimbrel::testing::TempDir;
using nimbrel::testing::real_files;
using protocol::NodeId;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The public key and node id of a seed, derived without this code: openssl
// reads the seed wrapped as a PKCS#8 Ed25519 key and writes the public key
// (its last 32 bytes), and Python's hashlib digests them.
struct Derived {
  std::string public_key_hex;
  std::string node_id_hex;
};
Derived derive_independently(const TempDir& scratch, std::string_view seed) {
  const std::string pkcs8_prefix = unhex("302e020100300506032b657004220420");
  fs::path der = scratch.write("seed.der", pkcs8_prefix + std::string(seed));
  fs::path pub = scratch.path() / "pub.der";
  auto ssl = run_program(
      {"openssl", "pkey", "-inform", "DER", "-in", der.string(), "-pubout", "-outform", "DER", "-out", pub.string()});
  EXPECT_EQ(ssl.status, 0) << ssl.err;
  auto py = run_program({"/usr/bin/python3", "-c",
                         "import hashlib, sys\n"
                         "key = open(sys.argv[1], 'rb').read()[-32:]\n"
                         "print(key.hex(), hashlib.sha256(key).hexdigest())\n",
                         pub.string()});
  EXPECT_EQ(py.status, 0) << py.err;
  auto space = py.out.find(' ');
  if (space == std::string::npos || py.out.size() < space + 65) return {};
  return {py.out.substr(0, space), py.out.substr(space + 1, 64)};
}

TEST(Identity, NewKeyIsStoredOwnerOnlyAndItsIdIsTheDigestOfItsPublicKey) {
  TempDir tmp;
  fs::path dir = tmp.path() / "config" / "nimbrelctl";  // parents missing too
  ::umask(0);
  auto first = Identity::load_or_create(real_files(), dir);
  ::umask(022);
  ASSERT_TRUE(first) << first.error().joined();

  fs::path key = dir / "agent.key";
  std::string seed = read_file(key);
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "only agent.key is left";

  Derived expected = derive_independently(tmp, seed);
  EXPECT_EQ(first->public_key_hex(), expected.public_key_hex);
  EXPECT_EQ(first->node_id().to_string(), expected.node_id_hex);

  auto second = Identity::load_or_create(real_files(), dir);
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(second->node_id(), first->node_id());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read_file(key), seed);
}

TEST(Identity, ExistingKeyGivesTheStandardPublicKey) {
  // The first test vector of the Ed25519 standard.
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  TempDir tmp;
  tmp.write("state/agent.key", seed);
  ::chmod((tmp.path() / "state/agent.key").c_str(), 0600);
  auto id = Identity::load_or_create(real_files(), tmp.path() / "state");
  ASSERT_TRUE(id) << id.error().joined();
  EXPECT_EQ(id->public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(id->node_id().to_string(), derive_independently(tmp, seed).node_id_hex);
  ASSERT_NE(id->signing_key(), nullptr);
}

TEST(Identity, GeneratedKeysDiffer) {
  Identity a = Identity::generate();
  Identity b = Identity::generate();
  EXPECT_NE(a.node_id(), b.node_id());
  EXPECT_EQ(a.node_id(), node_id_of(a.public_key()));
}

// A key file that is there but not usable stops the identity and is left
// exactly as it was: replacing it would silently give the machine a new
// identity that none of its peers trust. The mode is checked by this code,
// so the cases mean the same when run as root.
TEST(Identity, UnusableKeyFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    std::string message;  // with {path}
  };
  const std::string good(32, 'k');
  const Case cases[] = {
      {"31 bytes", std::string(31, 'k'), 0600, "{path} is not a 32-byte key"},
      {"33 bytes", std::string(33, 'k'), 0600, "{path} is not a 32-byte key"},
      {"empty", "", 0600, "{path} is not a 32-byte key"},
      {"32 bytes and a line end", good + "\n", 0600, "{path} is not a 32-byte key"},
      {"world-readable", good, 0644,
       "{path} is open to other accounts (mode 644). If no one else could have read it, make it private with "
       "`chmod 600 {path}`; otherwise remove it and pair this machine again, since another account may hold this "
       "machine's identity."},
      {"group-readable", good, 0640, "{path} is open to other accounts (mode 640). "},
      {"others may write", good, 0602, "{path} is open to other accounts (mode 602). "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path key = tmp.write("agent.key", c.content);
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto id = Identity::load_or_create(real_files(), tmp.path());
    ASSERT_FALSE(id);
    std::string expected = c.message;
    for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}"))
      expected.replace(at, 6, key.string());
    EXPECT_TRUE(id.error().message().starts_with(expected)) << id.error().message();
    EXPECT_EQ(read_file(key), c.content);
    EXPECT_EQ(mode_of(key), c.mode);
  }
}

// Only "not found" means there is no key. A key behind a loop of links
// cannot be inspected; taking that for absence would write a new key over
// the link.
TEST(Identity, KeyThatCannotBeInspectedIsNotReplaced) {
  TempDir tmp;
  fs::path key = tmp.path() / "agent.key";
  fs::create_symlink("agent.key", key);
  auto id = Identity::load_or_create(real_files(), tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "inspecting " + key.string());
  ASSERT_NE(id.error().cause(), nullptr);
  EXPECT_EQ(id.error().cause()->os_code(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(key));
  EXPECT_EQ(fs::read_symlink(key), "agent.key");
}

TEST(Identity, UnreadableKeyIsReportedNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  TempDir tmp;
  fs::path key = tmp.write("agent.key", std::string(32, 'k'));
  ASSERT_EQ(::chmod(key.c_str(), 0200), 0);
  auto id = Identity::load_or_create(real_files(), tmp.path());
  ::chmod(key.c_str(), 0600);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "reading key " + key.string());
  EXPECT_EQ(read_file(key), std::string(32, 'k'));
}

TEST(Identity, DirectoryThatCannotBeMadeIsReported) {
  TempDir tmp;
  tmp.write("file", "x");
  fs::path dir = tmp.path() / "file" / "nimbrelctl";
  auto id = Identity::load_or_create(real_files(), dir);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "creating agent directory " + dir.string());
  ASSERT_NE(id.error().cause(), nullptr);
}

// An agent being started while `agent install --join` creates the key: on
// a new machine both find no key at once, and both must end up as the same
// node, or the inviter pins a key the running agent does not use.
TEST(Identity, TwoProcessesCreatingAtOnceBecomeOneNode) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    const fs::path dir = tmp.path() / "state";
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        char go;
        if (::read(start[0], &go, 1) != 1) ::_exit(2);
        auto id = Identity::load_or_create(real_files(), dir);
        const std::string text = id ? id->node_id().to_string() : std::string(64, '!');
        ::_exit(::write(results[1], text.data(), text.size()) == 64 ? 0 : 3);
      }
    }
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    std::string ids(128, '\0');
    std::size_t got = 0;
    while (got < ids.size()) {
      const ssize_t n = ::read(results[0], ids.data() + got, ids.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int fd : {start[0], start[1], results[0], results[1]}) ::close(fd);
    ASSERT_EQ(got, ids.size());
    EXPECT_EQ(ids.substr(0, 64), ids.substr(64)) << "two keys were made";
    auto after = Identity::load_or_create(real_files(), dir);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->node_id().to_string(), ids.substr(0, 64)) << "the key on disk is not the one both use";
  }
}

TEST(VerifyKeyMatches, EachWayAKeyCanBeWrong) {
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  PublicKey bytes{};
  std::string raw = unhex(key);
  std::copy(raw.begin(), raw.end(), bytes.begin());
  const NodeId id = node_id_of(bytes);
  // The second test vector's public key: a real key, another machine.
  const std::string other = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  // y = 2 has no x on the curve; y = p (2^255 - 19) is not below p; y = 1
  // with the sign bit set asks for the negative of x = 0.
  const std::string no_root = "02" + std::string(62, '0');
  const std::string y_is_p = "ed" + std::string(60, 'f') + "7f";
  const std::string negative_zero = "01" + std::string(60, '0') + "80";
  const std::string identity_point = "01" + std::string(62, '0');

  struct Case {
    std::string text;
    std::string message;  // empty: accepted
    std::string cause = {};
  };
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {key, ""},
      {upper, ""},
      {key.substr(0, 62), "public key is not 32 bytes"},
      {key + "00", "public key is not 32 bytes"},
      {key.substr(0, 63), "public key is not hex", "odd number of digits"},
      {key.substr(0, 5) + "g" + key.substr(6), "public key is not hex", "invalid character 'g' at position 5"},
      {"", "public key is not 32 bytes"},
      {no_root, "public key is not on the curve"},
      {y_is_p, "public key is not on the curve"},
      {negative_zero, "public key is not on the curve"},
      {identity_point, "public key does not match the fingerprint it claims"},
      {other, "public key does not match the fingerprint it claims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Status st = verify_key_matches(id, c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().joined();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_EQ(st.error().cause()->message(), c.cause);
    }
  }
}

// On random bytes (whose y is below p and whose x is not zero, short of odds
// of 2^-250) the curve test must agree with libsodium's point decoding.
TEST(VerifyKeyMatches, CurveTestAgreesWithLibsodiumOnRandomBytes) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(20240613);
  const unsigned char base[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                  0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                  0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  int on_curve = 0;
  for (int i = 0; i < 2000; ++i) {
    unsigned char p[32];
    for (auto& b : p) b = static_cast<unsigned char>(rng());
    unsigned char sum[32];
    bool sodium_decodes = crypto_core_ed25519_add(sum, p, base) == 0;
    Status st = verify_key_matches(NodeId{}, hex(std::string_view(reinterpret_cast<char*>(p), 32)));
    ASSERT_FALSE(st);
    bool ours = st.error().message() != "public key is not on the curve";
    ASSERT_EQ(ours, sodium_decodes) << hex(std::string_view(reinterpret_cast<char*>(p), 32));
    on_curve += ours;
  }
  // About half of all y have a point; both answers must have occurred.
  EXPECT_GT(on_curve, 800);
  EXPECT_LT(on_curve, 1200);
}

}  // namespace
}  // namespace nimbrel::agent::identity
