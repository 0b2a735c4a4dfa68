// The front door's long-lived key: an ECDSA P-256 key pair kept in "mobile-tls-key.pem" of the
// store folder as PKCS #8 PEM text with permissions 0600.
//
// `tls_key` reads the file and answers its key when it is a P-256 key (setting the permissions
// to 0600 when they differ; failing to read or set them fails the call). A missing, unreadable
// or unusable file (not PEM, another kind of key) is replaced by a new key, written to
// "mobile-tls-key.pem.tmp" (made exclusively, 0600), flushed to the disk and renamed over it.
// The key changes only then, and a new key has a new fingerprint.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vok_mobile/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT: OpenSSL's own declaration

namespace vok_mobile::lan {

class Key {
 public:
  // A new P-256 key pair.
  static MobileResult<Key> generate();
  // The key of PEM text, when it is a P-256 private key; none otherwise.
  static std::optional<Key> from_pem(const std::string& pem);

  // The 65-byte uncompressed point.
  std::string raw_public() const;
  // The private key as PKCS #8 PEM text.
  std::string pem() const;
  // Standard base64 of SHA-256 of `raw_public()`: the fingerprint phones pin.
  std::string sha256() const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

inline constexpr const char* kKeyFile = "mobile-tls-key.pem";

MobileResult<Key> tls_key(const std::filesystem::path& store);

}  // namespace vok_mobile::lan
