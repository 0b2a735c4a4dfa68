// A phone's side of the front door for tests: a TLS client on OpenSSL that pins the door's key
// as a phone does (SHA-256 of the raw public key, standard base64) and refuses a door that
// shows another key before sending anything; and small plain TCP helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_net/base64.hpp"

namespace mobile_test {

// A TCP connection to 127.0.0.1:`port`, from `from` (a 127.x.x.x address) when given.
inline int tcp_connect(std::uint16_t port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed `fd` within `ms` without sending a byte.
inline bool closed_within(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c = 0;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// The fingerprint phones pin of a certificate's key.
inline std::string pin_of(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char point[128];
  std::size_t length = 0;
  if (!key || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &length) != 1)
    return {};
  const auto digest =
      vok_core::hash::sha256(std::string_view(reinterpret_cast<const char*>(point), length));
  return vok_net::base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

class PinnedClient {
 public:
  // Connects and runs the handshake; none when the connection or handshake failed or the door
  // showed another key (`why` says which).
  static std::unique_ptr<PinnedClient> open(std::uint16_t port, const std::string& pin,
                                            std::string& why, const char* from = nullptr) {
    auto client = std::unique_ptr<PinnedClient>(new PinnedClient());
    client->ctx_ = SSL_CTX_new(TLS_client_method());
    client->fd_ = tcp_connect(port, from);
    if (client->fd_ < 0) {
      why = "no connection";
      return nullptr;
    }
    client->ssl_ = SSL_new(client->ctx_);
    SSL_set_fd(client->ssl_, client->fd_);
    if (SSL_connect(client->ssl_) != 1) {
      why = "handshake failed";
      return nullptr;
    }
    X509* cert = SSL_get1_peer_certificate(client->ssl_);
    const std::string shown = cert ? pin_of(cert) : std::string();
    if (cert) client->addresses_ = addresses_of(cert);
    X509_free(cert);
    if (shown != pin) {
      why = "the door shows another key";
      return nullptr;
    }
    client->version_ = SSL_get_version(client->ssl_);
    return client;
  }

  ~PinnedClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  bool send(const std::string& bytes) {
    std::size_t n = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
  }
  // Everything until the door closes the stream.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) == 1) out.append(buffer, n);
    return out;
  }
  void close_writing() { SSL_shutdown(ssl_); }
  const std::string& version() const { return version_; }
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  PinnedClient() = default;
  static std::vector<std::string> addresses_of(X509* cert) {
    std::vector<std::string> out;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_IPADD || ASN1_STRING_length(n->d.iPAddress) != 4) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out.emplace_back(text);
    }
    GENERAL_NAMES_free(names);
    return out;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string version_;
  std::vector<std::string> addresses_;
};

}  // namespace mobile_test
