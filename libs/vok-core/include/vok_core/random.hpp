// Random bytes from the system's source (getrandom), for keys, tokens and ids: the kernel's
// generator, asked directly, so that making a key or a token does not start a cryptographic
// library (OpenSSL's first random call loads its configuration and providers, milliseconds
// of every start).
#pragma once

#include <cstddef>

namespace vok_core::random {

// Fills out[0, n); false when the system's source fails.
bool fill(unsigned char* out, std::size_t n);

}  // namespace vok_core::random
