/*
 * Builds the TLS 1.3 contexts for peer links and decides which machine is at the other end by its
 * Ed25519 key instead of a certificate authority. make_config presents a self-signed certificate
 * made from the identity key and installs two callbacks: verify_certificate, which hands the
 * peer's certificate to a PinnedPeerVerifier, and record_alert, which notes fatal alerts. Both
 * write to a Notes object hung on the SSL object, and handshake_error reads it afterwards to
 * explain a failure better than the error code can. It must therefore be called while that SSL
 * object still exists.
 */
#include "nimbrelctl-agent/peer/tls.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "nimbrelctl-agent/secret_io.h"

namespace nimbrel::agent::peer::tls {

using protocol::NodeId;

namespace {

constexpr std::string_view kNoEd25519Key = "certificate carries no Ed25519 public key";
constexpr std::string_view kTwoKeys =
    "certificate carries more than one Ed25519 public key, so which one authenticated it is ambiguous. Refusing "
    "rather than guessing.";
// What every Ed25519 SubjectPublicKeyInfo starts with: the SEQUENCE, the
// algorithm 1.3.101.112 and the BIT STRING header, before the 32 key bytes.
constexpr std::array<std::uint8_t, 12> kEd25519Prefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr const char* kSignatureSchemes = "ed25519";

std::string openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, usually the root cause, and the rest are dropped so that
  // they cannot be mistaken for the cause of a later failure on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The free function is a template argument, so the deleter holds no data, and unique_ptr does not
// call it for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using X509Ptr = Owned<X509, X509_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

std::vector<std::uint8_t> der_of(const X509* cert) {
  // The first call, given no buffer, only measures; the second writes. An empty vector is the
  // failure result, which certificate_for tests for.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and not the
  // vector's own start.
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Measures and then writes, as der_of does. The returned bytes are the private key in the clear,
// so the caller has to move them somewhere that wipes them; certificate_for puts them in a
// CertifiedKey.
Result<std::vector<std::uint8_t>> pkcs8_of(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return fail(openssl_error("no PKCS#8 form"));
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return fail(openssl_error("no PKCS#8 form"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  return out;
}

// The certificate's fields; false with OpenSSL's error queue filled when
// the library refuses one of them.
bool fill_certificate(X509* cert, EVP_PKEY* key, const identity::Identity& id) {
  // Every field comes from the identity or is a constant, and Ed25519 signatures are
  // deterministic, so the same identity yields the same certificate each time it is built.
  const std::string node = id.node_id().to_string();

  // Serial: the digest's first 20 bytes, kept positive by the cleared top bit.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(id.public_key().data(), id.public_key().size(), digest);
  digest[0] &= 0x7F;
  BignumPtr serial(BN_bin2bn(digest, 20, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) return false;

  if (!X509_set_version(cert, X509_VERSION_3)) return false;
  // RFC 5280's rule picks UTCTime for 1975 and GeneralizedTime for 4096.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z")) return false;
  if (!ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z")) return false;

  NamePtr name(X509_NAME_new());
  if (!name) return false;
  auto* text = reinterpret_cast<const unsigned char*>(node.data());
  if (!X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, text, static_cast<int>(node.size()),
                                  -1, 0))
    return false;
  // Subject and issuer are the same name because the certificate signs itself. Both setters copy
  // it, so the local name is still freed here.
  if (!X509_set_subject_name(cert, name.get()) || !X509_set_issuer_name(cert, name.get())) return false;

  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Until the value is attached below, the two objects have separate owners and must be freed
  // separately. Both free functions accept null, so it does not matter which allocation failed.
  if (!dns || !ia5 || !ASN1_STRING_set(ia5, node.data(), static_cast<int>(node.size()))) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  // From here the name entry owns the string, and after a successful push the list owns the entry.
  // Freeing either of them by hand after that would be a double free.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  if (!sk_GENERAL_NAME_push(names.get(), dns)) {
    GENERAL_NAME_free(dns);
    return false;
  }
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) return false;

  return X509_set_pubkey(cert, key) == 1;
}

// Whether the key prefix stands at two offsets, overlapping ones included.
bool carries_a_second_key(std::span<const std::uint8_t> der) {
  auto first = std::search(der.begin(), der.end(), kEd25519Prefix.begin(), kEd25519Prefix.end());
  if (first == der.end()) return false;
  // The first match is normally the certificate's own key. Restarting one byte after its
  // beginning, not after its end, is what lets an overlapping match count: with a match at offset
  // 200, the next search starts at 201.
  return std::search(first + 1, der.end(), kEd25519Prefix.begin(), kEd25519Prefix.end()) != der.end();
}

// ---------------------------------------------------------------- per-connection notes

// What one handshake learnt that OpenSSL's error code does not carry: the
// verifier's refusal and the alerts each side sent. Kept in the SSL object
// and freed with it.
struct Notes {
  // Set by verify_certificate when it turns the peer down. handshake_error reports it ahead of
  // everything else.
  std::optional<Error> refusal;
  std::optional<std::uint8_t> sent_alert;
  std::optional<std::uint8_t> received_alert;
};

// OpenSSL calls this when an SSL object is freed, with a null pointer if no notes were ever
// stored; deleting null does nothing.
void free_notes(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Notes*>(ptr); }

int notes_index() {
  // The slot number is shared by the whole process and must be reserved once. A function-local
  // static does that even when several threads arrive together.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_notes);
  return index;
}

Notes* notes_of(const SSL* ssl) { return static_cast<Notes*>(SSL_get_ex_data(ssl, notes_index())); }

// Null only when OpenSSL cannot make room for the slot; the handshake's
// own error code still tells what happened then.
Notes* notes_for(SSL* ssl) {
  // Notes are created on first need, so a handshake without a refusal or a fatal alert allocates
  // none. Once stored, they belong to the SSL object.
  if (Notes* n = notes_of(ssl)) return n;
  auto* n = new Notes;
  if (SSL_set_ex_data(ssl, notes_index(), n) != 1) {
    delete n;
    return nullptr;
  }
  return n;
}

// OpenSSL calls this for many handshake events, and for an alert it packs the level above the
// description. A value of 552 is 2 * 256 + 40: level 2 is fatal, and alert 40 is
// "HandshakeFailure".
void record_alert(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_ALERT)) return;
  // Warnings (close_notify, user_canceled) end no handshake.
  if ((ret >> 8) != SSL3_AL_FATAL) return;
  auto description = static_cast<std::uint8_t>(ret & 0xFF);
  Notes* notes = notes_for(const_cast<SSL*>(ssl));
  if (!notes) return;
  // The read flag marks an alert that came from the peer; without it the alert was sent by this
  // side.
  if (where & SSL_CB_READ) {
    notes->received_alert = description;
  } else {
    notes->sent_alert = description;
  }
}

// The verifier lives as long as the SSL_CTX that calls it.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Verifier*>(ptr); }

int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}

// Stands in for OpenSSL's chain building: only the end-entity certificate
// counts, and only its key. Names, dates and intermediates are not looked at.
int verify_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedPeerVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  // A missing certificate becomes an ordinary refusal, so it is noted and reported in the same way
  // as a failed check.
  Result<PeerIdentity> checked = cert ? verifier->check_peer(*cert) : fail("peer certificate: none was sent");
  if (checked) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // The reason has to be saved here, since the return value can only say yes or no. If no notes
  // can be made the handshake is still refused, just with a less precise message.
  if (Notes* notes = ssl ? notes_for(ssl) : nullptr) notes->refusal = std::move(checked.error());
  // OpenSSL answers an application's refusal with a handshake_failure alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

enum class Role { Client, Server };

Result<asio::ssl::context> make_config(Role role, const identity::Identity& id, Verifier verifier) {
  auto certified = certificate_for(id);
  if (!certified) return fail(std::move(certified.error()));
  const char* context_text = role == Role::Client ? "configuring the peer dialler" : "configuring the peer listener";
  // Every OpenSSL failure below goes through this, which takes the queued error, or the fallback
  // text if there is none, and adds which side was being configured.
  auto refused = [&](std::string_view fallback) { return fail(Error(openssl_error(fallback)).context(context_text)); };

  // Starts with an empty error queue, so that whatever refused() finds later was caused by the
  // calls below.
  ERR_clear_error();
  std::optional<asio::ssl::context> made;
  try {
    made.emplace(role == Role::Client ? asio::ssl::context::tls_client : asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(context_text));
  }
  SSL_CTX* ctx = made->native_handle();

  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    return refused("TLS 1.3 cannot be required");
  if (!SSL_CTX_set1_sigalgs_list(ctx, verifier->supported().c_str())) return refused("no Ed25519 signatures");
  // The server also names the schemes it accepts for the client's signature, which OpenSSL keeps
  // as a separate list from its own.
  if (role == Role::Server && !SSL_CTX_set1_client_sigalgs_list(ctx, verifier->supported().c_str()))
    return refused("no Ed25519 signatures");

  const unsigned char* p = certified->certificate.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certified->certificate.size())));
  // The context takes its own reference to the certificate, and likewise to the key below, so the
  // local owners may release theirs on return.
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) return refused("the certificate was refused");
  p = certified->private_key.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certified->private_key.size())));
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return refused("the private key was refused");

  // The context gets its own shared pointer on the heap, so the raw pointer handed to the verify
  // callback stays valid as long as the context does. If attaching fails, ownership has not passed
  // and it must be deleted here.
  auto* held = new Verifier(verifier);
  if (SSL_CTX_set_ex_data(ctx, verifier_index(), held) != 1) {
    delete held;
    return refused("the verifier cannot be attached");
  }
  // Without the extra flag on the server, a client that sends no certificate would complete the
  // handshake and never reach the pin check. A TLS client needs no such flag, because a TLS 1.3
  // server authenticating by certificate has to send one.
  int mode = SSL_VERIFY_PEER | (role == Role::Server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, const_cast<PinnedPeerVerifier*>(held->get()));
  SSL_CTX_set_info_callback(ctx, record_alert);

  // No resumption: every connection is a full handshake with a fresh check.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // TLS 1.3 servers send session tickets by default, independently of the cache setting above.
  if (role == Role::Server) SSL_CTX_set_num_tickets(ctx, 0);
  return std::move(*made);
}

}  // namespace

// The wipe has to come before the vector's memory is released, which happens after this body ends.
CertifiedKey::~CertifiedKey() { secret_io::wipe(private_key); }

Result<CertifiedKey> certificate_for(const identity::Identity& id) {
  ERR_clear_error();
  EVP_PKEY* key = id.signing_key();
  auto pkcs8 = pkcs8_of(key);
  if (!pkcs8) return fail(std::move(pkcs8.error()).context("encoding the identity key as PKCS#8"));
  CertifiedKey out;
  // Moved in before the key type is tested, so that the early returns below also wipe the encoded
  // key through the destructor.
  out.private_key = std::move(*pkcs8);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return fail("the certificate builder refuses the identity key: not Ed25519");

  // All fields, the public key included, must be set before signing, because the signature covers
  // them.
  X509Ptr cert(X509_new());
  if (!cert || !fill_certificate(cert.get(), key, id))
    return fail(Error(openssl_error("refused")).context("building certificate parameters"));
  // Ed25519 signs the message itself: no separate digest.
  if (X509_sign(cert.get(), key, nullptr) <= 0)
    return fail(Error(openssl_error("refused")).context("self-signing the peer certificate"));
  out.certificate = der_of(cert.get());
  if (out.certificate.empty()) return fail(Error(openssl_error("refused")).context("self-signing the peer certificate"));
  return out;
}

namespace {

// Whether `key` decodes to a curve point. The check is big-number
// arithmetic worth a tenth of what the listener spends on a connection, and
// the same few paired machines show the same keys at every connection (the
// listener looks twice at each): the keys found valid lately are kept. A
// key's answer never changes, so nothing kept can go stale.
bool decodes_to_point(const identity::PublicKey& key) {
  static std::mutex mutex;
  static std::array<std::optional<identity::PublicKey>, 16> valid;
  static std::size_t next = 0;
  {
    std::lock_guard guard(mutex);
    if (std::find(valid.begin(), valid.end(), key) != valid.end()) return true;
  }
  // The lock is not held during the arithmetic, so other connections are not kept waiting. Two
  // threads may check the same new key at once; both get the same answer, and at worst it takes up
  // two slots.
  if (!identity::decodes_to_point(key)) return false;
  std::lock_guard guard(mutex);
  // The slots are reused in a circle: the 17th key stored has index 16, and 16 % 16 puts it in
  // slot 0 over the oldest. Invalid keys are not stored, so they cannot push valid ones out.
  valid[next++ % valid.size()] = key;
  return true;
}

}  // namespace

Result<PeerIdentity> peer_identity(std::span<const std::uint8_t> der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return fail(std::string(kNoEd25519Key), ErrorKind::InvalidInput);
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // A leftover entry in the thread's error queue could make a later TLS operation on an
    // unrelated connection look failed.
    ERR_clear_error();
    return fail(std::string(kNoEd25519Key), ErrorKind::InvalidInput);
  }
  return peer_identity(*cert);
}

Result<PeerIdentity> peer_identity(const X509& certificate) {
  EVP_PKEY* key = X509_get0_pubkey(&certificate);
  PeerIdentity out;
  // On input this is the room available, on output the bytes written; the test below requires the
  // two to be equal, so a partly filled key is not accepted.
  std::size_t len = out.key.size();
  bool ed25519 = key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
                 EVP_PKEY_get_raw_public_key(key, out.key.data(), &len) == 1 && len == out.key.size();
  if (!ed25519) {
    ERR_clear_error();
    return fail(std::string(kNoEd25519Key), ErrorKind::InvalidInput);
  }
  // A key elsewhere in the certificate (an extension, a name) is refused
  // rather than ignored: whoever reads the certificate after us may take
  // that one for the key that signed.
  if (carries_a_second_key(der_of(&certificate))) return fail(std::string(kTwoKeys), ErrorKind::InvalidInput);
  if (!decodes_to_point(out.key)) return fail("public key is not a valid Ed25519 point", ErrorKind::InvalidInput);
  // The id is derived from the key itself, and the names written in the certificate play no part
  // in it.
  out.id = identity::node_id_of(out.key);
  return out;
}

// ---------------------------------------------------------------- verifier

PinnedPeerVerifier::PinnedPeerVerifier(pins::PinStore pins, std::optional<NodeId> expect, Unpinned allow_unpinned)
    : pins_(std::move(pins)),
      expect_(std::move(expect)),
      allow_unpinned_(std::move(allow_unpinned)),
      supported_(kSignatureSchemes) {}

Verifier PinnedPeerVerifier::pinned(pins::PinStore pins, std::optional<NodeId> expect) {
  return std::make_shared<const PinnedPeerVerifier>(std::move(pins), std::move(expect), Unpinned{Unpinned::Never{}});
}

// The function is kept and asked again at each check, so one verifier serves both before and after
// joining closes. Once it answers false, or if it is empty, the pins decide.
Verifier PinnedPeerVerifier::while_joining(pins::PinStore pins, std::function<bool()> is_open) {
  return std::make_shared<const PinnedPeerVerifier>(std::move(pins), std::nullopt,
                                                    Unpinned{Unpinned::While{std::move(is_open)}});
}

Verifier PinnedPeerVerifier::pairing(pins::PinStore pins) {
  return std::make_shared<const PinnedPeerVerifier>(std::move(pins), std::nullopt, Unpinned{Unpinned::Always{}});
}

Result<PeerIdentity> PinnedPeerVerifier::check_peer(std::span<const std::uint8_t> der) const {
  const unsigned char* p = der.data();
  X509Ptr cert(der.size() <= static_cast<std::size_t>(LONG_MAX) ? d2i_X509(nullptr, &p, static_cast<long>(der.size()))
                                                                : nullptr);
  // Handles undecodable bytes here to give them the same "peer certificate:" prefix that the other
  // overload puts on its failures.
  if (!cert) {
    ERR_clear_error();
    return fail(fmt::format("peer certificate: {}", kNoEd25519Key), ErrorKind::InvalidInput);
  }
  return check_peer(*cert);
}

Result<PeerIdentity> PinnedPeerVerifier::check_peer(const X509& certificate) const {
  auto peer = peer_identity(certificate);
  if (!peer) return fail(fmt::format("peer certificate: {}", peer.error().message()), ErrorKind::InvalidInput);
  // Comes before any allowance for unpinned peers, so an expected id must match under every
  // policy.
  if (expect_ && peer->id != *expect_) {
    return fail(fmt::format("connected to {}, expected {}", peer->id.to_string(), expect_->to_string()),
                ErrorKind::PermissionDenied);
  }
  // Returns without reading the pins, so pairing works even with a pin store that cannot be read.
  if (std::holds_alternative<Unpinned::Always>(allow_unpinned_.value)) return peer;
  if (const auto* w = std::get_if<Unpinned::While>(&allow_unpinned_.value); w && w->check && w->check()) return peer;

  // Loaded at each check and not once at construction, because the verifier outlives single
  // connections. A store that cannot be read refuses the peer instead of letting it in.
  auto pinned = pins_.load();
  if (!pinned) return fail(fmt::format("reading the pin store: {}", pinned.error().message()));
  if (!pinned->contains(peer->id)) {
    return fail(fmt::format("peer {} is not paired", peer->id.to_string()), ErrorKind::PermissionDenied);
  }
  return peer;
}

std::string debug(const Unpinned& u) {
  if (std::holds_alternative<Unpinned::Never>(u.value)) return "Never";
  if (std::holds_alternative<Unpinned::Always>(u.value)) return "Always";
  // The held function has no printable form, so only the policy's shape is shown.
  return "While(..)";
}

std::string debug(const PinnedPeerVerifier& v) {
  return fmt::format("PinnedPeerVerifier {{ pins: {}, expect: {}, allow_unpinned: {}, supported: {} }}",
                     pins::debug(v.pins()), v.expect() ? "Some(" + protocol::debug(*v.expect()) + ")" : "None",
                     debug(v.allow_unpinned()), protocol::json::debug_string(v.supported()));
}

// ---------------------------------------------------------------- configurations

Result<asio::ssl::context> client_config(const identity::Identity& id, Verifier verifier) {
  return make_config(Role::Client, id, std::move(verifier));
}

Result<asio::ssl::context> server_config(const identity::Identity& id, Verifier verifier) {
  return make_config(Role::Server, id, std::move(verifier));
}

Error handshake_error(SSL* ssl, const error_code& ec) {
  const Notes* notes = ssl ? notes_of(ssl) : nullptr;
  // This side's own refusal comes first, since the error code would show it only as a general
  // verification failure.
  if (notes && notes->refusal) return *notes->refusal;
  if (auto alert = received_alert(ec)) return Error(fmt::format("received TLS alert {}", alert_name(*alert)));
  // The info callback may have seen an alert that the error code does not mention, for instance
  // when the stream's end is what got reported.
  if (notes && notes->received_alert) {
    return Error(fmt::format("received TLS alert {}", alert_name(*notes->received_alert)));
  }
  // Gone before it said why: a machine too busy to take the connection, or
  // one that refuses it before any certificate was looked at.
  if (is_end_of_stream(ec)) return Error("connection closed during the TLS handshake", ErrorKind::TurnedAway);
  Error cause = setup_error(ec);
  // The alert sent is added as a detail in brackets after the cause, and the cause's kind is kept
  // so that callers deciding by kind are unaffected.
  if (notes && notes->sent_alert) {
    return Error(fmt::format("{} (sent TLS alert {})", cause.message(), alert_name(*notes->sent_alert)), cause.kind());
  }
  return cause;
}

// Useful after the handshake too: in TLS 1.3 a client can finish before the server has judged its
// certificate, so the refusal may arrive with a later read, and record_alert notes it then as
// well.
std::optional<std::uint8_t> alert_received(const SSL* ssl) {
  const Notes* notes = ssl ? notes_of(ssl) : nullptr;
  return notes ? notes->received_alert : std::nullopt;
}

Result<PeerIdentity> connected_peer(SSL* ssl) {
  // The pointer is borrowed from the SSL object and must not be freed. peer_identity works out who
  // the peer is but does not consult the pins again; that was settled during the handshake.
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!cert) return fail("the peer presented no certificate");
  return peer_identity(*cert);
}

}  // namespace nimbrel::agent::peer::tls
