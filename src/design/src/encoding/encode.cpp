// The bounded buffer of record encodings and the identifier test (the digest text is
// record_forms.cpp's).
#include "vok_design/encoding/encode.hpp"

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

bool valid_id(std::string_view text) {
  return model::id(text);
}

}  // namespace vok_design::encoding
