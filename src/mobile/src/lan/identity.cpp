// The front door's certificate and TLS configuration (identity.hpp), on OpenSSL.
#include "vok_mobile/lan/identity.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "vok_core/random.hpp"

namespace vok_mobile::lan {

namespace {

// The last OpenSSL error's text after what was being done.
MobileError openssl_error(const std::string& what) {
  // Takes the oldest error in this thread's queue, then empties the queue so that leftovers are
  // not reported with a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return MobileError(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return MobileError(what + ": " + text);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate is passed as both issuer and subject because it is self-signed.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return added;
}

// Writes the addresses as the subject alternative name, which is where TLS clients look for the IP
// address they connected to. An empty list adds no extension and counts as success.
bool add_addresses(X509* cert, std::span<const Ipv4> addresses) {
  if (addresses.empty()) return true;
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  if (!names) return false;
  bool ok = true;
  for (const Ipv4 a : addresses) {
    // The certificate holds an address as four raw bytes, highest first: 0xC0A80105 becomes C0 A8
    // 01 05, which is 192.168.1.5.
    const std::array<unsigned char, 4> bytes{
        static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(a >> 16),
        static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)};
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!ip || !name || ASN1_OCTET_STRING_set(ip, bytes.data(), 4) != 1) {
      ASN1_OCTET_STRING_free(ip);
      GENERAL_NAME_free(name);
      ok = false;
      break;
    }
    // The name owns `ip` from here on, so freeing the name frees both; after a successful push the
    // list owns the name in turn.
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    if (sk_GENERAL_NAME_push(names, name) <= 0) {
      GENERAL_NAME_free(name);
      ok = false;
      break;
    }
  }
  // The extension is encoded from the list, which stays ours to free on every path.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

}  // namespace

// Makes a self-signed X.509 certificate for the key and returns it as DER. Each call draws a new
// random serial, so certificates reissued under the same name stay distinct.
MobileResult<std::string> certificate(const Key& key, std::span<const Ipv4> addresses,
                                      SystemTime issued) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("the certificate could not be made"));
  std::array<unsigned char, 16> serial{};
  if (!vok_core::random::fill(serial.data(), serial.size()))
    return std::unexpected(MobileError("secure randomness is unavailable"));
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  // The serial is written into the certificate's own field. A null number only makes this false,
  // and BN_free accepts null.
  const bool serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  const auto from = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(issued));
  const auto until = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(issued + kCertificateLife));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the issuer is copied from the subject after its CN is set, and signing
  // comes last because the signature covers everything set before it. The first failure skips the
  // rest.
  const bool ok = serial_set && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) &&
                  ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>("VOK Reduzuv"),
                                             -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 &&
                  X509_set_pubkey(cert.get(), key.get()) == 1 &&
                  add_addresses(cert.get(), addresses) &&
                  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                  add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                  X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("the certificate could not be made"));
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself, hence the copy and OPENSSL_free below.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) return std::unexpected(openssl_error("the certificate could not be written"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

MobileResult<ServerConfig> server_config(const Key& key, const std::string& der) {
  ServerConfig ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("the TLS configuration could not be made"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local one. Unreadable
  // DER gives a null certificate, caught by the check below.
  X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  // The context takes its own references to the certificate and key, so the local certificate can
  // be freed on return.
  const bool ok = cert && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) == 1 &&
                  SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
                  SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!ok) return std::unexpected(openssl_error("the TLS configuration could not be made"));
  // No certificate is asked of the client.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A write may finish with only part of the data sent, and a retried write may pass the same
  // bytes from a different buffer address, which OpenSSL otherwise rejects.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read with what follows it in one call, not its header and body apart.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  return ctx;
}

Identity::Identity(Key key, std::string key_sha256, std::vector<Ipv4> addresses, SystemTime expires,
                   ServerConfig config)
    : key_(std::move(key)),
      key_sha256_(std::move(key_sha256)),
      addresses_(std::move(addresses)),
      expires_(expires),
      config_(std::move(config)) {}

MobileResult<std::shared_ptr<Identity>> Identity::make(Key key, std::vector<Ipv4> addresses,
                                                       SystemTime issued) {
  const std::string der = VOK_TRY(certificate(key, addresses, issued));
  ServerConfig config = VOK_TRY(server_config(key, der));
  // Taken before the call below, which moves the key away.
  std::string fingerprint = key.sha256();
  return std::make_shared<Identity>(std::move(key), std::move(fingerprint), std::move(addresses),
                                    issued + kCertificateLife, std::move(config));
}

// Returns a shared reference, so a connection keeps the configuration it began with even if
// refresh replaces it meanwhile.
ServerConfig Identity::acceptor() const {
  std::shared_lock lock(config_lock_);
  return config_;
}

// issued_lock_ is held throughout, so two refreshes cannot overlap; config_lock_ is taken only for
// the swap, so acceptor does not wait while a certificate is being signed.
MobileResult<bool> Identity::refresh(const std::vector<Ipv4>& addresses, SystemTime now) {
  std::lock_guard lock(issued_lock_);
  // Renewal starts a day early: with expiry at noon on the 10th, a call at 11:00 on the 9th
  // changes nothing and one at noon reissues. The comparison also counts order, so reordered
  // addresses cause a reissue.
  if (addresses == addresses_ && now < expires_ - std::chrono::hours(24)) return false;
  // A failure here or in the next step returns with the old configuration, addresses and expiry
  // all still in place.
  const std::string der = VOK_TRY(certificate(key_, addresses, now));
  ServerConfig config = VOK_TRY(server_config(key_, der));
  {
    std::unique_lock write(config_lock_);
    config_ = std::move(config);
  }
  addresses_ = addresses;
  expires_ = now + kCertificateLife;
  return true;
}

std::vector<Ipv4> Identity::addresses() const {
  std::lock_guard lock(issued_lock_);
  return addresses_;
}

SystemTime Identity::expires() const {
  std::lock_guard lock(issued_lock_);
  return expires_;
}

}  // namespace vok_mobile::lan
