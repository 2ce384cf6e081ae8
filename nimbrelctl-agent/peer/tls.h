#pragma once
// TLS 1.3 for peer links. No certificate authority takes part: each agent
// shows a self-signed certificate over its node key, and each side
// authenticates the other by the Ed25519 key inside that certificate alone.
// The node id derived from that key must be the one expected, or be pinned
// in peers.json, or be let through by an explicit policy for machines that
// are not paired yet (joining, pairing), whose trust is then settled inside
// the channel.
//
// Both ends require a certificate, speak TLS 1.3 only and accept only
// Ed25519 signatures. Session resumption is off: a resumed session would
// skip the pin check, and a machine unpinned since must be refused at its
// next connection.
#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/stream_error.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::peer::tls {

// A node's certificate (DER) and its private key as PKCS#8 DER. The key's
// bytes are wiped when the value goes away.
struct CertifiedKey {
  std::vector<std::uint8_t> certificate;
  std::vector<std::uint8_t> private_key;

  CertifiedKey() = default;
  CertifiedKey(CertifiedKey&&) noexcept = default;
  CertifiedKey& operator=(CertifiedKey&&) noexcept = default;
  ~CertifiedKey();
};

// X.509 v3, self-signed with the node key: subject and issuer one common
// name, the node id text (UTF8String); one DNS subject alternative name, the
// same text; valid from 1975-01-01 to 4096-01-01; serial number the first 20
// bytes of SHA-256 of the public key with the top bit cleared; no other
// extension.
Result<CertifiedKey> certificate_for(const identity::Identity& id);

// Who is at the other end: the node id and the key it is derived from.
struct PeerIdentity {
  protocol::NodeId id;
  identity::PublicKey key{};
  bool operator==(const PeerIdentity&) const = default;
};

// The identity in a certificate: its parsed SubjectPublicKeyInfo must hold
// an Ed25519 key, the one the TLS layer checks the handshake signature
// with. A certificate that does not parse, or whose key is of another kind,
// gives "certificate carries no Ed25519 public key". One that carries the
// Ed25519 key prefix a second time anywhere (an extension, a name) is
// ambiguous and refused: "certificate carries more than one Ed25519 public
// key, so which one authenticated it is ambiguous. Refusing rather than
// guessing." 32 bytes that are no curve point give "public key is not a
// valid Ed25519 point".
Result<PeerIdentity> peer_identity(std::span<const std::uint8_t> der);
Result<PeerIdentity> peer_identity(const X509& certificate);

// What happens to a peer whose id is not pinned.
struct Unpinned {
  struct Never {};   // refused
  struct Always {};  // admitted: trust is decided inside the channel
  // Admitted while `check` answers true, otherwise only pinned ids pass.
  // Called once per handshake, from whichever thread runs it.
  struct While {
    std::function<bool()> check;
  };
  std::variant<Never, Always, While> value;
};

// Checks the certificate of the other end, in the client and the server
// role alike. Immutable once built and shared between concurrent
// handshakes; it reads peers.json afresh at every handshake that needs the
// pins, so a pin added or removed by another process takes effect at the
// next one.
class PinnedPeerVerifier {
 public:
  // Pinned ids only; with `expect`, that id only (pinned as well).
  static std::shared_ptr<const PinnedPeerVerifier> pinned(pins::PinStore pins,
                                                          std::optional<protocol::NodeId> expect);
  // The peer listener's: any id while a join window is open.
  static std::shared_ptr<const PinnedPeerVerifier> while_joining(pins::PinStore pins, std::function<bool()> is_open);
  // The pairing ceremonies': any well-formed Ed25519 certificate.
  static std::shared_ptr<const PinnedPeerVerifier> pairing(pins::PinStore pins);

  // In this order: the certificate's identity ("peer certificate: {e}");
  // the expected id ("connected to {id}, expected {expected}"); the
  // unpinned policy, which admits without reading the pins; the pins
  // ("reading the pin store: {e}"); "peer {id} is not paired".
  Result<PeerIdentity> check_peer(std::span<const std::uint8_t> der) const;
  Result<PeerIdentity> check_peer(const X509& certificate) const;

  const pins::PinStore& pins() const { return pins_; }
  const std::optional<protocol::NodeId>& expect() const { return expect_; }
  const Unpinned& allow_unpinned() const { return allow_unpinned_; }
  // The signature schemes handshakes may use, in OpenSSL's list syntax.
  const std::string& supported() const { return supported_; }

  PinnedPeerVerifier(pins::PinStore pins, std::optional<protocol::NodeId> expect, Unpinned allow_unpinned);

 private:
  pins::PinStore pins_;
  std::optional<protocol::NodeId> expect_;
  Unpinned allow_unpinned_;
  std::string supported_;
};

using Verifier = std::shared_ptr<const PinnedPeerVerifier>;

// `PinnedPeerVerifier { pins: PinStore { path: "..." }, expect: None,
// allow_unpinned: While(..), supported: "ed25519" }`.
std::string debug(const PinnedPeerVerifier& v);
std::string debug(const Unpinned& u);

// The dialler's and the listener's TLS settings: the node's certificate,
// TLS 1.3 only, Ed25519 only, the certificate of the other end required and
// checked by `verifier` alone (no trust anchors, no names, no dates), no
// issuer list, no application protocols. "configuring the peer dialler" or
// "configuring the peer listener" over the TLS library's error.
Result<asio::ssl::context> client_config(const identity::Identity& id, Verifier verifier);
Result<asio::ssl::context> server_config(const identity::Identity& id, Verifier verifier);

// What a failed handshake on `ssl` was, in the words the rest of the system
// looks for: the verifier's own refusal text when this side refused the
// peer; "received TLS alert {Name}" when the peer refused this side;
// "connection closed during the TLS handshake" when the peer went away; and
// otherwise the TLS library's reason with the alert this side sent ("no
// shared signature algorithms (sent TLS alert HandshakeFailure)").
Error handshake_error(SSL* ssl, const error_code& ec);

// Runs the handshake and reports a failure through handshake_error.
template <class NextLayer>
asio::awaitable<Status> handshake(asio::ssl::stream<NextLayer>& stream, asio::ssl::stream_base::handshake_type type) {
  auto [ec] = co_await stream.async_handshake(type, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(handshake_error(stream.native_handle(), ec));
  co_return Status{};
}

// The identity the other end of a completed handshake presented.
Result<PeerIdentity> connected_peer(SSL* ssl);

// The fatal alert the other end sent on `ssl`, if it sent one. A TLS 1.3
// handshake completes here before the other end has checked this side's
// certificate, so on a link dialled to a pinned machine such an alert after
// the handshake is that machine refusing this one's key.
std::optional<std::uint8_t> alert_received(const SSL* ssl);

}  // namespace nimbrel::agent::peer::tls
