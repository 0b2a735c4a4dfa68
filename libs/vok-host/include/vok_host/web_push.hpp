// Web Push without a browser maker's library: the runtime's VAPID key pair (RFC 8292, ES256
// JSON Web Tokens), the "aes128gcm" message encryption of RFC 8291 (one RFC 8188 record), the
// allow-list of push services, and the ids a push device and a message are known by.
//
// Failures are the fixed texts the notifier logs and the person may read: "the device's key
// is not a P-256 key", "no key", "no salt", "key", "could not seal", "a notification is too
// long", "could not sign", "could not make a key", "the push key in {where} is not usable".
//
// Everything here is pure or draws only from OpenSSL's secure random source; a Keys value is
// immutable and may be used from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_net/base64.hpp"

namespace vok_host::push {

template <class T>
using PushResult = std::expected<T, std::string>;

// The largest plaintext one message may carry: 4096 bytes of record, less the 86-byte
// header, the 16-byte tag and the 1-byte delimiter.
inline constexpr std::size_t kMostPlaintext = 3993;

// One ECDSA P-256 key pair for ES256 signatures, kept as the unpadded base64url text of its
// PKCS#8 document.
class Keys {
 public:
  // Reads the text (white space around it ignored); `where` names the place it was kept in
  // the refusal "the push key in {where} is not usable".
  static PushResult<Keys> from_text(std::string_view text, std::string_view where);
  // A new key pair from the secure random source.
  static PushResult<Keys> generate();

  // The PKCS#8 document as unpadded base64url.
  const std::string& text() const { return text_; }
  // The uncompressed public point (65 bytes) as unpadded base64url: 87 characters.
  const std::string& public_key() const { return public_key_; }

  // The Authorization value "vapid t={jwt}, k={public key}" for a push endpoint: the token's
  // audience is the endpoint's origin, its expiry 12 hours after `now_s`, its subject
  // `subject`.
  PushResult<std::string> authorization(std::string_view endpoint, std::string_view subject,
                                        std::uint64_t now_s) const;
  // The ES256 signature (64 bytes, r then s) of `data`.
  PushResult<std::string> sign(std::string_view data) const;

  struct Pair;

 private:
  std::shared_ptr<const Pair> pair_;
  std::string text_;
  std::string public_key_;
};

// The encrypted body of one message for a subscription's "p256dh" and "auth" (base64url,
// trailing "=" allowed): salt, record size 4096, key id length 65, the ephemeral public key,
// then the ciphertext of `plaintext` and its delimiter, and the tag. A fresh ephemeral key
// and salt are drawn for every call.
PushResult<std::string> seal(std::string_view p256dh, std::string_view auth,
                             std::string_view plaintext);

// Whether an endpoint is an https address of a push service the runtime sends to (the hosts
// of Mozilla's and Google's services exactly, any host in Apple's and Microsoft's push
// domains); port and path are not looked at.
bool known_service(std::string_view endpoint);

// A push device's id: lower-case hex of the first 16 bytes of the endpoint's SHA-256.
std::string device_id(std::string_view endpoint);
// The Topic header of a message: unpadded base64url of the first 24 bytes of its id's
// SHA-256 (32 characters), so a newer message of the same id replaces an undelivered one.
std::string topic(std::string_view message_id);

// RFC 4648 section 5, without padding (vok_net's); the decoder refuses "=" and any other
// character.
using vok_net::base64url;
using vok_net::base64url_decode;

}  // namespace vok_host::push
