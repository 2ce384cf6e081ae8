#pragma once
// A machine whose certificate carries a second Ed25519 key: its own key in
// the SubjectPublicKeyInfo, as every node's, and another machine's whole
// SubjectPublicKeyInfo inside an extension of no meaning. It signs its
// handshakes with its own key, so TLS alone would accept it; only the rule
// against ambiguous certificates refuses it.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "nimbrelctl-agent/identity.h"

namespace nimbrel::agent::peer::testing {

struct TwoKeys {
  identity::Identity own = identity::Identity::generate();
  identity::Identity planted = identity::Identity::generate();
  std::vector<std::uint8_t> certificate;  // DER
  std::vector<std::uint8_t> private_key;  // PKCS#8 DER of `own`

  TwoKeys() {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    EVP_PKEY* key = own.signing_key();
    const std::string cn = own.node_id().to_string();
    X509_NAME* name = X509_get_subject_name(cert.get());
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
              ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
              ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") &&
              X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                         -1, 0) &&
              X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key);
    EXPECT_TRUE(ok);

    // The other key as a SubjectPublicKeyInfo, 12 bytes of prefix and 32 of key.
    unsigned char* spki = nullptr;
    const int spki_len = i2d_PUBKEY(planted.signing_key(), &spki);
    EXPECT_EQ(spki_len, 44);
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                               ASN1_OCTET_STRING_free);
    ASN1_OCTET_STRING_set(value.get(), spki, spki_len);
    OPENSSL_free(spki);
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1),
                                                                 ASN1_OBJECT_free);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get());
    EXPECT_TRUE(ext && X509_add_ext(cert.get(), ext, -1));
    X509_EXTENSION_free(ext);
    EXPECT_GT(X509_sign(cert.get(), key, nullptr), 0);

    int n = i2d_X509(cert.get(), nullptr);
    certificate.resize(static_cast<std::size_t>(n));
    unsigned char* p = certificate.data();
    i2d_X509(cert.get(), &p);

    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                  PKCS8_PRIV_KEY_INFO_free);
    n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    private_key.resize(static_cast<std::size_t>(n));
    p = private_key.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  }

  // TLS 1.3 with this certificate, checking nothing of the other end: a
  // peer that would talk to anyone, as long as it is not refused first.
  boost::asio::ssl::context context(bool server) const {
    boost::asio::ssl::context ctx(server ? boost::asio::ssl::context::tls_server
                                         : boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    ctx.use_certificate(boost::asio::buffer(certificate), boost::asio::ssl::context::asn1);
    ctx.use_private_key(boost::asio::buffer(private_key), boost::asio::ssl::context::asn1);
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    return ctx;
  }

  // The certificate and key as PEM files, for OpenSSL's own tools.
  void write_pem(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) const {
    const unsigned char* p = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())),
                                                     X509_free);
    std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(cert_path.c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(key_path.c_str(), "w"), std::fclose);
    ASSERT_TRUE(cert && c && k);
    ASSERT_EQ(PEM_write_X509(c.get(), cert.get()), 1);
    ASSERT_EQ(PEM_write_PrivateKey(k.get(), own.signing_key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
};

inline const std::string kTwoKeysRefusal =
    "peer certificate: certificate carries more than one Ed25519 public key, so which one authenticated it is "
    "ambiguous. Refusing rather than guessing.";

}  // namespace nimbrel::agent::peer::testing
