// The front door's identity: its key, the fingerprint phones pin, and the self-signed
// certificate for the addresses it offers with the TLS server configuration built on it.
//
// The certificate (X.509 v3, DER, in memory only): subject and issuer the common name "VOK
// Reduzuv" alone, signed with the key (ecdsa-with-SHA256); one IP address entry per offered
// address in their order, no DNS names; key usage digital signature, extended key usage TLS
// server authentication, not a certificate authority; valid from the issue time for 397 days.
// The configuration: TLS 1.3, then 1.2; no client certificates; no ALPN; OpenSSL's own cipher
// suites and key exchange groups, as its configuration on this computer gives them (the door
// sets neither).
//
// `refresh` issues a new certificate when the offered addresses differ from the current ones
// (same list, same order) or the current one ends within a day; a failure keeps the old one.
// Each new connection takes the configuration current when it starts (`acceptor`), so a
// refresh never touches a handshake under way.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "vok_mobile/error.hpp"
#include "vok_mobile/lan/addresses.hpp"
#include "vok_mobile/lan/key.hpp"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT: OpenSSL's own declaration

namespace vok_mobile::lan {

using SystemTime = std::chrono::system_clock::time_point;
using ServerConfig = std::shared_ptr<SSL_CTX>;

inline constexpr std::chrono::hours kCertificateLife{397 * 24};

MobileResult<std::string> certificate(const Key& key, std::span<const Ipv4> addresses,
                                      SystemTime issued);
MobileResult<ServerConfig> server_config(const Key& key, const std::string& der);

class Identity {
 public:
  static MobileResult<std::shared_ptr<Identity>> make(Key key, std::vector<Ipv4> addresses,
                                                      SystemTime issued);

  const std::string& key_sha256() const { return key_sha256_; }
  ServerConfig acceptor() const;
  // Whether a new certificate was issued.
  MobileResult<bool> refresh(const std::vector<Ipv4>& addresses, SystemTime now);
  // The addresses and end of the current certificate.
  std::vector<Ipv4> addresses() const;
  SystemTime expires() const;

  Identity(Key key, std::string key_sha256, std::vector<Ipv4> addresses, SystemTime expires,
           ServerConfig config);

 private:
  const Key key_;
  const std::string key_sha256_;
  mutable std::mutex issued_lock_;
  std::vector<Ipv4> addresses_;
  SystemTime expires_;
  mutable std::shared_mutex config_lock_;
  ServerConfig config_;
};

}  // namespace vok_mobile::lan
