// Minisign signatures, as the page bundles and the program's own releases carry them: the
// public key is the text of a minisign public key file (an untrusted comment line and the key
// line) and the signature the text of a minisign signature file (untrusted comment, signature,
// trusted comment, global signature), each sent as standard Base64 of that text. Both forms of
// the signature are taken: "Ed" over the bytes themselves and "ED" over their BLAKE2b-512
// digest; the global signature over the signature and the trusted comment is always checked.
// Ed25519 and BLAKE2b come from OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/general_error.hpp"
#include "vok_core/result.hpp"

namespace vok_update {

using UpdateError = vok_core::GeneralError;
template <class T>
using UpdateResult = vok_core::Expected<T, UpdateError>;

// Standard Base64 (closing "=" required and canonical) of UTF-8 text: the text.
UpdateResult<std::string> decode_text(std::string_view base64);
// Checks `signature_text` (Base64, surrounding white space dropped) over `bytes` with the key
// of `key_text` (Base64).
UpdateResult<void> verify_signature(std::string_view key_text, std::string_view bytes,
                                    std::string_view signature_text);

}  // namespace vok_update
