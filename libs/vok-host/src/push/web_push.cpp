// Web Push on OpenSSL 3 (web_push.hpp): the key pair and its VAPID tokens, the aes128gcm
// message encryption, the push service allow-list and the ids.
//
// Every OpenSSL object is owned by a unique_ptr with its free function, so no early return
// leaks one. The key pair is checked to be a P-256 key when it is read: a PKCS#8 document of
// another curve or algorithm is refused as "not usable", never used for signing.
#include "vok_host/web_push.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "seal.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_net/url.hpp"

namespace vok_host::push {

// The OpenSSL objects owned here, each freed by its own function.
struct OpensslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// The deleter has one overload per type, and T picks it at compile time. Owning a further OpenSSL
// type takes a new overload there, or the code does not build.
template <class T>
using Owned = std::unique_ptr<T, OpensslFree>;

namespace {

// The calls below pass data() as a C string, which works because the view covers a whole literal
// and so ends in a null byte.
constexpr std::string_view kCurve = "prime256v1";
// One format byte, 0x04, and two coordinates of 32 bytes.
constexpr std::size_t kPointBytes = 65;
constexpr std::uint32_t kRecordSize = 4096;
// A VAPID token lives for 12 hours.
constexpr std::uint64_t kTokenLifeS = 43'200;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives the 32 raw bytes, not hex; callers encode or cut them as they need.
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &size);
  out.resize(size);
  return out;
}

bool is_p256(const EVP_PKEY* key) {
  // The algorithm is checked first, because a group name has meaning only for key types that have
  // a group.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) !=
      1)
    return false;
  return std::string_view(name, length) == kCurve;
}

// The uncompressed public point of an EC key.
std::optional<std::string> public_point(const EVP_PKEY* key) {
  std::string out(kPointBytes, '\0');
  std::size_t length = 0;
  // The length and first byte are checked as well as the result, so a compressed point cannot pass
  // as an uncompressed one.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      &length) != 1 ||
      length != kPointBytes || out[0] != '\x04')
    return std::nullopt;
  return out;
}

// A P-256 key from parameters: the public point, and the private scalar when given. None
// when the point is not on the curve.
Owned<EVP_PKEY> ec_key(std::string_view point, std::optional<std::string_view> scalar) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  // The builder keeps pointers to the number and to the point's bytes, not copies, until
  // OSSL_PARAM_BLD_to_param runs. Both must therefore stay alive until then, which is why priv is
  // declared outside the if.
  Owned<BIGNUM> priv;
  if (scalar) {
    priv.reset(BN_bin2bn(bytes(*scalar), static_cast<int>(scalar->size()), nullptr));
    if (!priv) return nullptr;
  }
  // A size of 0 makes OpenSSL measure the curve name itself up to its null byte.
  if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve.data(), 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1))
    return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  // The selection has to match what was pushed: a key pair when a scalar was given, the public
  // part alone otherwise.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return nullptr;
  Owned<EVP_PKEY> key(raw);
  // fromdata does not check that the point lies on the curve.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Owned<EVP_PKEY> new_p256() {
  return Owned<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve.data()));
}

// The raw private scalar of an EC key, 32 bytes.
std::optional<std::string> private_scalar(const EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  // With raw null on entry OpenSSL allocates the number, and the caller has to free it, so it goes
  // into an Owned at once.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
  Owned<BIGNUM> bn(raw);
  std::string out(32, '\0');
  // Pads with zeros on the left. A scalar whose top byte is zero would otherwise come out as 31
  // bytes and shift what follows.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    return std::nullopt;
  return out;
}

// Lets a subscription's values come with or without trailing padding: "QQ==" and "QQ" are decoded
// alike.
std::string strip_padding(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Held through a shared pointer to const, so copies of a Keys share one OpenSSL key and none of
// them can replace it.
struct Keys::Pair {
  Owned<EVP_PKEY> key;
};

PushResult<Keys> Keys::from_text(std::string_view text, std::string_view where) {
  // One message covers every way the text can fail, so the caller learns where the key came from
  // but not which check refused it.
  const std::string refusal = fmt::format("the push key in {} is not usable", where);
  text = vok_core::text::trim_ascii(text);
  const auto der = base64url_decode(text);
  if (!der) return std::unexpected(refusal);
  const unsigned char* p = bytes(*der);
  Owned<PKCS8_PRIV_KEY_INFO> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  // Decoding moves p past what it has read. If p does not end at the last byte, something follows
  // the key, and the text is refused.
  if (!info || p != bytes(*der) + der->size()) return std::unexpected(refusal);
  Owned<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  if (!key || !is_p256(key.get())) return std::unexpected(refusal);
  const auto point = public_point(key.get());
  if (!point) return std::unexpected(refusal);
  Keys out;
  out.pair_ = std::make_shared<const Pair>(Pair{std::move(key)});
  // The trimmed text is kept beside the parsed key, so what text_ holds can be read by from_text
  // again.
  out.text_ = std::string(text);
  out.public_key_ = base64url(*point);
  return out;
}

// Makes a key, writes it as PKCS#8 text and reads that back through from_text. A generated key
// thus passes the same checks as a configured one, and its text is known to be readable.
PushResult<Keys> Keys::generate() {
  const std::string_view refusal = "could not make a key";
  Owned<EVP_PKEY> key = new_p256();
  if (!key) return std::unexpected(std::string(refusal));
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return std::unexpected(std::string(refusal));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and passes its ownership here.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return std::unexpected(std::string(refusal));
  const std::string text = base64url(std::string_view(reinterpret_cast<char*>(der), length));
  // The buffer holds the private key, so it is wiped before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  auto read = from_text(text, "a new key");
  if (!read) return std::unexpected(std::string(refusal));
  return read;
}

// OpenSSL gives an ECDSA signature as DER, while a token needs r and s side by side in 64 bytes,
// so the signature is unpacked and written out again. A Keys without a pair gets the error.
PushResult<std::string> Keys::sign(std::string_view data) const {
  const std::string refusal = "could not sign";
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || !pair_ ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pair_->key.get()) != 1)
    return std::unexpected(refusal);
  std::size_t length = 0;
  // The call without a buffer reports the largest size the signature can have. The second call
  // sets length to the true size, which can be smaller, so length and not der.size() is decoded
  // below.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes(data), data.size()) != 1)
    return std::unexpected(refusal);
  std::string der(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes(data),
                     data.size()) != 1)
    return std::unexpected(refusal);
  const unsigned char* p = bytes(der);
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) return std::unexpected(refusal);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Both numbers are padded to 32 bytes, so s always starts at offset 32 even when r is short.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    return std::unexpected(refusal);
  return out;
}

// Builds the Authorization value for one push service. The audience is the endpoint's scheme and
// host, with the port if the parsed URL has one; the path is left out, so endpoints on one service
// share an audience. now_s must be in seconds: 1000 gives an expiry of 44200.
PushResult<std::string> Keys::authorization(std::string_view endpoint, std::string_view subject,
                                            std::uint64_t now_s) const {
  const auto url = vok_net::Url::parse(endpoint);
  if (!url) return std::unexpected(url.error());
  std::string audience = url->scheme() + "://" + url->host();
  if (url->port()) audience += fmt::format(":{}", *url->port());
  // ES256 means ECDSA on P-256 with SHA-256, which fits the curve check in from_text and the
  // digest in sign.
  const std::string header = base64url(R"({"typ":"JWT","alg":"ES256"})");
  // The claims' texts go through the JSON writer's escaping by hand: an audience and a
  // subject are URL texts without quotes or backslashes once parsed, but a subject is a
  // setting, so it is escaped all the same.
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  // Doubled braces stand for single ones in the format string. The template has no quotes around
  // aud and sub because quoted adds them.
  const std::string claims = base64url(fmt::format(
      R"({{"aud":{},"exp":{},"sub":{}}})", quoted(audience), now_s + kTokenLifeS, quoted(subject)));
  // The signature covers the encoded text with its dot, not the JSON, so the same string has to go
  // into the token unchanged.
  const std::string signing = header + "." + claims;
  const auto signature = sign(signing);
  if (!signature) return std::unexpected(signature.error());
  return fmt::format("vapid t={}.{}, k={}", signing, base64url(*signature), public_key_);
}

// Agrees on a secret between the device's public key and the ephemeral private key, mixes in the
// subscription's secret and the salt, and encrypts the text as a single record behind a header.
// The same inputs give the same body. The key and nonce follow from the salt and the key pair, so
// a pair and salt must not be used for two different messages.
PushResult<std::string> seal_with(std::string_view p256dh, std::string_view auth,
                                  std::string_view plaintext, std::string_view as_private,
                                  std::string_view as_public, std::string_view salt) {
  const auto ua_public = base64url_decode(strip_padding(p256dh));
  if (!ua_public) return std::unexpected("the device's key is not a P-256 key");
  const auto auth_secret = base64url_decode(strip_padding(auth));
  if (!auth_secret) return std::unexpected("the subscription's secret is not base64url");
  Owned<EVP_PKEY> peer =
      ua_public->size() == kPointBytes ? ec_key(*ua_public, std::nullopt) : nullptr;
  if (!peer) return std::unexpected("the device's key is not a P-256 key");
  Owned<EVP_PKEY> own = ec_key(as_public, as_private);
  if (!own) return std::unexpected("no key");
  // The body holds one record and long texts are not split, so they are refused here.
  if (plaintext.size() > kMostPlaintext) return std::unexpected("a notification is too long");

  Owned<EVP_PKEY_CTX> derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::string shared(32, '\0');
  std::size_t shared_size = shared.size();
  // The result is the x coordinate of the shared point, 32 bytes on this curve; another size would
  // feed the wrong input to the steps below.
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(shared.data()),
                      &shared_size) != 1 ||
      shared_size != 32)
    return std::unexpected("the device's key is not a P-256 key");

  using namespace std::string_literals;
  // These five lines are HKDF written out, alternating extract and expand. An expand needs a
  // single round because no output is longer than one 32-byte hash, and the closing 0x01 is that
  // round's counter.
  const std::string prk_key = hmac(*auth_secret, shared);
  // The s suffix keeps the null byte inside the literal; as a plain C string the text would stop
  // before it. The device's point comes before the sender's, and swapping them gives a key the
  // device cannot derive.
  const std::string ikm = hmac(
      prk_key, "WebPush: info\0"s + std::string(*ua_public) + std::string(as_public) + "\x01"s);
  const std::string prk = hmac(salt, ikm);
  // The label sets the key apart from the nonce, as both come from the same prk. The first 16
  // bytes make an AES-128 key, and the nonce below takes 12.
  const std::string cek = hmac(prk, "Content-Encoding: aes128gcm\0\x01"s).substr(0, 16);
  const std::string nonce = hmac(prk, "Content-Encoding: nonce\0\x01"s).substr(0, 12);

  Owned<EVP_CIPHER_CTX> cipher(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, then the nonce length, and the key and nonce go in last, since the
  // length has to be set before the nonce is read.
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, bytes(cek), bytes(nonce)) != 1)
    return std::unexpected("key");
  // The byte 0x02 ends the text and marks the record as the last one; it is encrypted along with
  // the text.
  std::string record = std::string(plaintext) + '\x02';
  std::string body;
  // Salt, record size, key length and point make a header of 86 bytes, and the tag adds 16 at the
  // end. A text of 100 bytes gives 86 + 101 + 16 = 203.
  body.reserve(16 + 4 + 1 + kPointBytes + record.size() + 16);
  body += salt;
  // The record size is written with its highest byte first: 4096 becomes 00 00 10 00.
  body += static_cast<char>((kRecordSize >> 24) & 0xff);
  body += static_cast<char>((kRecordSize >> 16) & 0xff);
  body += static_cast<char>((kRecordSize >> 8) & 0xff);
  body += static_cast<char>(kRecordSize & 0xff);
  body += static_cast<char>(kPointBytes);
  body += as_public;
  const std::size_t start = body.size();
  body.resize(start + record.size() + 16);
  // Taken after the resize, which may move the buffer; an earlier pointer could be left dangling.
  auto* out = reinterpret_cast<unsigned char*>(body.data() + start);
  int written = 0;
  int last = 0;
  // The tag exists only once the final step has run, so it is fetched last and placed right behind
  // the encrypted bytes.
  if (EVP_EncryptUpdate(cipher.get(), out, &written, bytes(record),
                        static_cast<int>(record.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), out + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, out + written + last) != 1)
    return std::unexpected("could not seal");
  body.resize(start + static_cast<std::size_t>(written + last) + 16);
  return body;
}

// Draws a new key pair and salt per message, so two sealings of one text differ. The ephemeral
// private key is dropped on return, and the device needs only the public point in the header.
PushResult<std::string> seal(std::string_view p256dh, std::string_view auth,
                             std::string_view plaintext) {
  Owned<EVP_PKEY> ephemeral = new_p256();
  if (!ephemeral) return std::unexpected("no key");
  const auto scalar = private_scalar(ephemeral.get());
  const auto point = public_point(ephemeral.get());
  if (!scalar || !point) return std::unexpected("no key");
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1)
    return std::unexpected("no salt");
  return seal_with(p256dh, auth, plaintext, *scalar, *point, salt);
}

// Accepts an endpoint when it uses https and its host is one of the listed services. An endpoint
// that cannot be parsed is refused.
bool known_service(std::string_view endpoint) {
  const auto url = vok_net::Url::parse(endpoint);
  if (!url || url->scheme() != "https") return false;
  const std::string& host = url->host();
  static constexpr std::array<std::string_view, 3> kHosts = {
      "updates.push.services.mozilla.com", "push.services.mozilla.com", "fcm.googleapis.com"};
  static constexpr std::array<std::string_view, 2> kDomains = {"push.apple.com",
                                                               "notify.windows.com"};
  for (const auto h : kHosts)
    if (host == h) return true;
  for (const auto d : kDomains)
    if (host == d ||
        (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.'))
      return true;
  return false;
}

// The first 16 bytes of the endpoint's SHA-256 as 32 lowercase hex digits. The same endpoint
// always gets the same id, and a changed endpoint counts as another device.
std::string device_id(std::string_view endpoint) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string digest = sha256(endpoint);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes. The high half goes first, so
    // 0xAB gives "ab".
    out += kHex[static_cast<unsigned char>(digest[i]) >> 4];
    out += kHex[static_cast<unsigned char>(digest[i]) & 15];
  }
  return out;
}

std::string topic(std::string_view message_id) {
  // 24 bytes encode to exactly 32 base64url characters with no padding, and 32 is the longest
  // topic Web Push allows. The same message id gives the same topic.
  return base64url(sha256(message_id).substr(0, 24));
}

}  // namespace vok_host::push
