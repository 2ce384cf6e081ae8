#pragma once
// The floor a peer connection is set beside: blocking OpenSSL with the
// agent's own settings (TLS 1.3, Ed25519 certificates both ways), the other
// end's key compared with one pin held in memory instead of the pin store
// read at every handshake. A bare server on a thread of its own, and a bare
// client on the calling thread; both send the bytes they are given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-core/io/fs.h"

namespace nimbrel::bench {

inline double thread_cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline bool read_exactly(SSL* ssl, std::uint8_t* into, std::size_t n) {
  while (n > 0) {
    int got = SSL_read(ssl, into, static_cast<int>(n));
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One frame: a length, then that many bytes.
inline bool read_frame(SSL* ssl) {
  std::uint8_t prefix[4];
  if (!read_exactly(ssl, prefix, 4)) return false;
  const std::uint32_t length = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                               (std::uint32_t(prefix[2]) << 8) | prefix[3];
  std::vector<std::uint8_t> body(length);
  return read_exactly(ssl, body.data(), length);
}

// The agent's settings for one end, with the other end's key compared with
// one pin held in memory.
class BareTls {
 public:
  BareTls(Result<boost::asio::ssl::context> config, const agent::identity::Identity& other)
      : pinned_(other.public_key()) {
    if (!config) throw std::runtime_error(config.error().message());
    ctx_.emplace(std::move(*config));
    SSL_CTX_set_cert_verify_callback(ctx_->native_handle(), check_pin, &pinned_);
  }
  BareTls(const BareTls&) = delete;
  BareTls& operator=(const BareTls&) = delete;

  // A session over `fd`, with TCP_NODELAY as the agent sets on both ends.
  SSL* over(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_->native_handle());
    SSL_set_fd(ssl, fd);
    return ssl;
  }

 private:
  static int check_pin(X509_STORE_CTX* store, void* arg) {
    const auto* pinned = static_cast<const agent::identity::PublicKey*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != 32) return 0;
    return std::memcmp(raw, pinned->data(), 32) == 0 ? 1 : 0;
  }

  agent::identity::PublicKey pinned_{};
  std::optional<boost::asio::ssl::context> ctx_;
};

// The agent's verifier only lends its signature list: BareTls checks the
// key. `files` must outlive what is configured with it.
inline agent::peer::tls::Verifier list_only(const core::io::FileSystem& files) {
  return agent::peer::tls::PinnedPeerVerifier::pairing(agent::pins::PinStore(files, "/"));
}

// The accepting floor, on a thread of its own: after the handshake it runs
// `before_reply` (nothing unless given), reads one frame and writes `reply`.
class BareServer {
 public:
  BareServer(const agent::identity::Identity& self, const agent::identity::Identity& client, std::string reply,
             const core::io::FileSystem& files, std::function<void()> before_reply = {})
      : reply_(std::move(reply)),
        before_reply_(std::move(before_reply)),
        tls_(agent::peer::tls::server_config(self, list_only(files)), client) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 128) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  ~BareServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The server thread's own CPU time, not its children's.
  double cpu_s() const { return thread_cpu_s(cpu_); }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = tls_.over(fd);
      if (SSL_accept(ssl) == 1) {
        if (before_reply_) before_reply_();
        if (read_frame(ssl)) SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string reply_;
  std::function<void()> before_reply_;
  BareTls tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  clockid_t cpu_{};
};

// The dialling floor: blocking, on the calling thread, writes `hello` and
// reads `frames` frames of the answer. Like the agent's dialler, it closes
// without a close_notify of its own.
class BareClient {
 public:
  BareClient(const agent::identity::Identity& self, const agent::identity::Identity& server, std::string hello,
             const core::io::FileSystem& files, int frames)
      : hello_(std::move(hello)), frames_(frames), tls_(agent::peer::tls::client_config(self, list_only(files)), server) {}

  bool connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      SSL* ssl = tls_.over(fd);
      SSL_set_tlsext_host_name(ssl, std::string(agent::peer::kServerName).c_str());
      ok = SSL_connect(ssl) == 1 && SSL_write(ssl, hello_.data(), static_cast<int>(hello_.size())) > 0;
      for (int i = 0; ok && i < frames_; ++i) ok = read_frame(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
    return ok;
  }

 private:
  std::string hello_;
  int frames_;
  BareTls tls_;
};

}  // namespace nimbrel::bench
