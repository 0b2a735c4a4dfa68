// The bounded buffer of record encodings, the digest text and the identifier test.
#include "vok_design/encoding/encode.hpp"

#include <openssl/evp.h>

#include "vok_core/hash.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::encoding {

namespace json = vok_core::json;

json::Status Bounded::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::size_t room = bytes_.size() >= kRecordLimit ? 0 : kRecordLimit - bytes_.size();
  if (bytes.size() > room) return std::unexpected(json::Error::io(std::string(kRecordTooLarge)));
  bytes_.append(bytes);
  return {};
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where there are some: design files
// and records of megabytes are digested several times per publication.
std::string hash(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr) != 1)
    return vok_core::hash::sha256_hex(bytes);
  return vok_core::hash::to_hex(out, length);
}

bool valid_id(std::string_view text) {
  return model::id(text);
}

}  // namespace vok_design::encoding
