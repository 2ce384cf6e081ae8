#pragma once
// This machine's long-term identity: an Ed25519 key kept as its 32-byte seed
// in `agent.key` in the state directory. The SHA-256 digest of the public key
// is the node id that names the machine on the peer channel, in the fleet
// and in every other machine's pins; a second key on the same machine would
// make it a stranger to all of them, which is why an unreadable, damaged or
// exposed key file stops the agent rather than being replaced.
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::agent::identity {

inline constexpr std::string_view kKeyFileName = "agent.key";

using PublicKey = std::array<std::uint8_t, 32>;

// The node key and what is derived from it. Copies share one key object,
// which is only ever read, so an Identity may be used from any thread.
class Identity {
 public:
  // Loads `dir`/agent.key, or makes and stores a new key when no such file
  // exists. Creates `dir` and its parents first ("creating agent directory
  // {dir}"). The file is refused when it cannot be inspected ("inspecting
  // {path}"), when it grants anything to the group or other accounts (with
  // advice), when it cannot be read ("reading key {path}") and when it does
  // not hold exactly 32 bytes ("{path} is not a 32-byte key"); a refused file
  // is left as it is. Of several processes creating the key at once, one
  // writes it and the others load that one, so all end with one node id.
  // The key is read and first created through `files`.
  static Result<Identity> load_or_create(const core::io::FileSystem& files, const std::filesystem::path& dir);

  // A new identity from 32 bytes of the operating system's entropy. A
  // machine that cannot supply them cannot have an identity: the process
  // stops with "the OS must be able to supply 32 bytes of entropy".
  static Identity generate();

  const protocol::NodeId& node_id() const { return node_id_; }
  const PublicKey& public_key() const { return public_key_; }
  // The public key as 64 lowercase hexadecimal digits, as pins hold it.
  std::string public_key_hex() const;
  // The Ed25519 key for the TLS certificate and handshakes. Owned by the
  // identity: valid while any copy of it lives; never freed by the caller.
  EVP_PKEY* signing_key() const { return key_.get(); }

 private:
  Identity(std::shared_ptr<EVP_PKEY> key, const PublicKey& public_key);
  static Result<Identity> from_seed(const std::array<std::uint8_t, 32>& seed);

  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_key_{};
  protocol::NodeId node_id_;
};

// The node id that belongs to a public key: its SHA-256 digest.
protocol::NodeId node_id_of(const PublicKey& public_key);

// Whether the 32 bytes are the encoding of a point of the Ed25519 curve, as
// the standard's decoding (RFC 8032, 5.1.3) defines it.
bool decodes_to_point(const PublicKey& encoded);

// Whether the hexadecimal `public_key` text (either case) is the key whose
// digest is `claimed`. Checked in this order: "public key is not hex" (over
// the decoder's complaint), "public key is not 32 bytes", "public key is not
// on the curve" (the bytes are no Ed25519 point encoding), "public key does
// not match the fingerprint it claims".
Status verify_key_matches(const protocol::NodeId& claimed, std::string_view public_key);

}  // namespace nimbrel::agent::identity
