// Prepares agents' state directories for the end-to-end tests with the
// agent's own identity and pin code, so that two agents trust each other
// exactly as pairing would have left them.
//
//   peer_tool identity DIR          creates DIR's node key when missing; prints
//                                   "<node id> <public key hex>"
//   peer_tool pin DIR ID KEY ADDR [controller]
//                                   pins ID (key KEY, last address ADDR) in DIR
//   peer_tool unpin DIR ID          removes ID's pin from DIR
//   peer_tool pem DIR OUT           writes DIR's certificate and private key
//                                   (PEM) to OUT, for a TLS client in Python
//
// Exit status 0 on success, 1 with the error on standard error otherwise.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/io/fs.h"

namespace agent = nimbrel::agent;

namespace {

int die(const std::string& message) {
  std::fprintf(stderr, "peer_tool: %s\n", message.c_str());
  return 1;
}

int write_pem(const agent::identity::Identity& id, const std::string& out) {
  auto certified = agent::peer::tls::certificate_for(id);
  if (!certified) return die(certified.error().joined());
  const unsigned char* cert_bytes = certified->certificate.data();
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(certified->certificate.size()));
  const unsigned char* key_bytes = certified->private_key.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(certified->private_key.size()));
  std::FILE* file = std::fopen(out.c_str(), "w");
  const bool ok = cert && key && file && PEM_write_X509(file, cert) == 1 &&
                  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (file) std::fclose(file);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok ? 0 : die("could not write " + out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: peer_tool identity|pin|unpin|pem DIR ...");
  const std::string_view op = argv[1];
  const std::string dir = argv[2];
  const nimbrel::core::io::StdFileSystem files;
  if (op == "identity" || op == "pem") {
    auto id = agent::identity::Identity::load_or_create(files, dir);
    if (!id) return die(id.error().joined());
    if (op == "pem") return argc == 4 ? write_pem(*id, argv[3]) : die("usage: peer_tool pem DIR OUT");
    fmt::print("{} {}\n", id->node_id().to_string(), id->public_key_hex());
    return 0;
  }
  const agent::pins::PinStore store(files, dir);
  if (op == "pin" && (argc == 6 || argc == 7)) {
    auto node = nimbrel::protocol::NodeId::parse(argv[3]);
    if (!node) return die(node.error().message());
    const agent::pins::Pin pin{*node, argv[4], nimbrel::protocol::DisplayName("test peer"), 1, std::string(argv[5]),
                               argc == 7 && std::string_view(argv[6]) == "controller"};
    if (auto added = store.add(pin); !added) return die(added.error().joined());
    return 0;
  }
  if (op == "unpin" && argc == 4) {
    auto node = nimbrel::protocol::NodeId::parse(argv[3]);
    if (!node) return die(node.error().message());
    if (auto removed = store.remove(*node); !removed) return die(removed.error().joined());
    return 0;
  }
  return die("usage: peer_tool identity|pin|unpin|pem DIR ...");
}
