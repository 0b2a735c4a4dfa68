// Making ids (random UUIDs, content addresses) and the JSON form all id types share.
#include "vok_core/ids.hpp"

#include <cstdint>
#include <cstdlib>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/random.hpp"

namespace vok_core::ids {

std::string random_uuid() {
  std::uint8_t b[16];
  // Making an id has no error result: without the system's random source there is no safe id
  // to give, so stop rather than hand out a guessable one.
  if (!random::fill(b, sizeof b)) std::abort();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 9562 variant
  std::string hex = hash::to_hex(b, sizeof b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

json::Status detail::write_id(json::Writer& w, const std::string& text) {
  return w.string(text);
}

json::Status detail::read_id(const json::In& in, std::string& text) {
  return json::Codec<std::string>::read(in, text);
}

ArtifactId ArtifactId::of_bytes(std::string_view bytes) {
  return ArtifactId(hash::blake3_hex(bytes));
}

}  // namespace vok_core::ids
