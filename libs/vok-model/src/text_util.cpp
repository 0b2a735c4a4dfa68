// Replacing every occurrence of a text (used to redact keys from error details).
#include "text_util.hpp"

namespace vok_model::text {

std::string replace_all(std::string_view s, std::string_view needle, std::string_view with) {
  std::string out;
  if (needle.empty()) return std::string(s);
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(with);
    pos = hit + needle.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace vok_model::text
