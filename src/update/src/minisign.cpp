// Minisign verification (minisign.hpp) over OpenSSL's Ed25519 and BLAKE2b-512.
#include "vok_update/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/base64.hpp"

namespace vok_update {

namespace {

// Both decoded blobs begin with two algorithm bytes and then this many key id bytes, so a key is 2
// + 8 + 32 = 42 bytes and a signature 2 + 8 + 64 = 74.
constexpr std::size_t kKeyId = 8;

// The views point into the given text, so its owner must outlive the result. "a\r\n\nb\n" gives
// "a", "" and "b": blank lines keep their place, which the fixed line positions in
// verify_signature need, while a final newline adds no extra line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Encoding the bytes again and comparing admits only the one exact spelling of a value.
// Surrounding whitespace fails this too, which is why callers trim first.
std::optional<std::string> decoded(std::string_view text) {
  auto bytes = vok_net::base64_decode(text);
  if (!bytes || vok_net::base64(*bytes) != text) return std::nullopt;
  return bytes;
}

// The digest argument stays null because Ed25519 hashes the message itself. OpenSSL reports
// failure as zero or a negative number, so only 1 counts as a match.
bool ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char out[64];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_blake2b512(), nullptr) != 1 ||
      size != sizeof out)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

UpdateError bad(std::string text) {
  return UpdateError(std::move(text));
}

}  // namespace

UpdateResult<std::string> decode_text(std::string_view base64) {
  auto bytes = decoded(base64);
  if (!bytes) return std::unexpected(bad("invalid Base64 text"));
  if (!vok_core::text::valid_utf8(*bytes)) return std::unexpected(bad("invalid UTF-8 text"));
  return std::move(*bytes);
}

// Key and signature each arrive as the Base64 of a whole minisign file whose inner lines are
// Base64 again, hence two rounds of decoding. The bytes pass only when both the main and the
// global signature hold.
UpdateResult<void> verify_signature(std::string_view key_text, std::string_view bytes,
                                    std::string_view signature_text) {
  // Keep this a named local: key_lines holds views into it.
  const auto key_file = VOK_TRY(decode_text(vok_core::text::trim_ascii(key_text)));
  const auto key_lines = lines(key_file);
  if (key_lines.size() < 2 || !key_lines[0].starts_with("untrusted comment:"))
    return std::unexpected(bad("invalid minisign public key"));
  const auto key = decoded(vok_core::text::trim_ascii(key_lines[1]));
  if (!key || key->size() != 2 + kKeyId + 32 || key->substr(0, 2) != "Ed")
    return std::unexpected(bad("invalid minisign public key"));

  const auto sig_file = VOK_TRY(decode_text(vok_core::text::trim_ascii(signature_text)));
  const auto sig_lines = lines(sig_file);
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with("trusted comment: "))
    return std::unexpected(bad("invalid minisign signature"));
  const auto sig = decoded(vok_core::text::trim_ascii(sig_lines[1]));
  const auto global = decoded(vok_core::text::trim_ascii(sig_lines[3]));
  if (!sig || sig->size() != 2 + kKeyId + 64 || !global || global->size() != 64)
    return std::unexpected(bad("invalid minisign signature"));
  // "Ed" signs the bytes themselves and "ED" their BLAKE2b-512 digest. The key's own tag is "Ed"
  // in both cases.
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(bad("unsupported minisign signature algorithm"));
  // The id only selects a clearer error for a mismatched key; it proves nothing, and the Ed25519
  // checks below decide.
  if (sig->substr(2, kKeyId) != key->substr(2, kKeyId))
    return std::unexpected(bad("the signature was made with another key"));

  const std::string_view public_key = std::string_view(*key).substr(2 + kKeyId);
  const std::string_view signature = std::string_view(*sig).substr(2 + kKeyId);
  std::string message(bytes);
  if (algorithm == "ED") {
    auto digest = blake2b512(bytes);
    if (!digest) return std::unexpected(bad("the signature's digest could not be computed"));
    message = std::move(*digest);
  }
  if (!ed25519(public_key, message, signature))
    return std::unexpected(bad("signature verification failed"));
  // The global signature covers the signature and the trusted comment's text.
  const auto comment = sig_lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed text is the 64 raw signature bytes, without algorithm and key id, followed by the
  // comment without its prefix. A 20-byte comment makes 84 bytes.
  if (!ed25519(public_key, std::string(signature) + std::string(comment), *global))
    return std::unexpected(bad("signature verification of the trusted comment failed"));
  return {};
}

}  // namespace vok_update
