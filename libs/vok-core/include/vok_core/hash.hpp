// Content hashes. BLAKE3 (32-byte default output, no key) is the system's content address;
// its lower-case hex text names blobs and fingerprints compact record texts. SHA-256 is there
// for the digests stored or exchanged as SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_core/json/sink.hpp"

namespace vok_core::hash {

using Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  Digest finalize() const;
  std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hex of BLAKE3(bytes), 64 characters.
std::string blake3_hex(std::string_view bytes);

// SHA-256 of `bytes` (FIPS 180-4), for the digests that files and peers name as SHA-256:
// computed here, so that a check made on every request does not start a cryptography
// library's providers and configuration for it.
Digest sha256(std::string_view bytes);

// Lower-case hex of SHA-256(bytes), 64 characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a file read piece by piece, a record written into a
// sink): the same digest as `sha256` of the pieces joined. It runs on the cryptography library,
// whose processor-specific rounds are several times faster over large files than `sha256`'s;
// the library starts its providers at the first one made.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything given so far; a later update continues from it.
  Digest finalize() const;
  std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hex of any bytes, two digits per byte, high half first.
std::string to_hex(const std::uint8_t* data, std::size_t size);

// A sink that hashes everything written into it (never refuses).
class Blake3Sink final : public json::Sink {
 public:
  json::Status write(std::string_view bytes) override {
    hasher_.update(bytes);
    return {};
  }
  std::string hex() const { return hasher_.finalize_hex(); }

 private:
  Blake3 hasher_;
};

}  // namespace vok_core::hash
