// The check every vendor session id passes before the system keeps it or hands it back to
// a back end, which may name files after it.
#include "vok_model/session/session_backend.hpp"

namespace vok_model::session {

namespace {

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_vendor_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxVendorIdBytes || !letter_or_digit(id.front())) return false;
  for (const char c : id)
    if (!letter_or_digit(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace vok_model::session
