// BLAKE3 over LLVM's C implementation (one-shot, streaming and as a JSON sink) and hex text.
#include "vok_core/hash.hpp"

#include <llvm-c/blake3.h>

namespace vok_core::hash {

// The hasher's state is defined only here, so users of the header never need LLVM's C header.
struct Blake3::State {
  llvm_blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) {
  llvm_blake3_hasher_init(&state_->hasher);
}
// Defaulted here because unique_ptr can delete a State only where that type is complete.
Blake3::~Blake3() = default;

void Blake3::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

// Chunk borders leave no trace: "ab" then "c" gives the same digest as "abc".
void Blake3::update(const void* data, std::size_t size) {
  llvm_blake3_hasher_update(&state_->hasher, data, size);
}

// Finalizing leaves the hasher's state unchanged, so more bytes can be added afterwards and a
// longer digest taken.
Digest Blake3::finalize() const {
  Digest out;
  llvm_blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

std::string Blake3::finalize_hex() const {
  Digest d = finalize();
  return to_hex(d.data(), d.size());
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.finalize_hex();
}

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

}  // namespace vok_core::hash
