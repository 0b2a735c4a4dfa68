// SHA-256 in pieces over OpenSSL's digest (hash.hpp).
#include <openssl/evp.h>

#include <cstdlib>

#include "vok_core/hash.hpp"

namespace vok_core::hash {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Without a context or the digest nothing could be hashed, and a digest that silently
  // skipped its input would vouch for any bytes.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) std::abort();
}

Digest Sha256::finalize() const {
  // Finishing consumes a context, so the digest is taken from a copy.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Digest out{};
  unsigned int length = 0;
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, state_->ctx) == 1 &&
                  EVP_DigestFinal_ex(copy, out.data(), &length) == 1 && length == out.size();
  EVP_MD_CTX_free(copy);
  if (!ok) std::abort();
  return out;
}

std::string Sha256::finalize_hex() const {
  const Digest d = finalize();
  return to_hex(d.data(), d.size());
}

}  // namespace vok_core::hash
