// The bounded buffer of record encodings, the digest text and the identifier test.
#include "vok_design/project/encode.hpp"

#include "vok_core/hash.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

json::Status Bounded::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::size_t room = bytes_.size() >= kRecordLimit ? 0 : kRecordLimit - bytes_.size();
  if (bytes.size() > room) return std::unexpected(json::Error::io(std::string(kRecordTooLarge)));
  bytes_.append(bytes);
  return {};
}

std::string hash(std::string_view bytes) {
  return vok_core::hash::sha256_hex(bytes);
}

bool valid_id(std::string_view text) {
  return model::id(text);
}

}  // namespace vok_design::project
