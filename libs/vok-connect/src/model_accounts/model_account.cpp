// The model-account record's JSON form and the id helpers.
#include "vok_connect/model_accounts/model_account.hpp"

#include "vok_connect/model_accounts/account_records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"

namespace vok_connect::model_accounts {

namespace json = vok_core::json;

namespace {

// Gives the account state its JSON words and checks the two halves of an account id, the provider
// name and the UUID text, which validate_id joins around a tilde. The words are stored in the
// record file, so changing one makes existing files unreadable.
constexpr auto kState = json::vocabulary<AccountState>({
    {"active", AccountState::Active},
    {"reconnecting", AccountState::Reconnecting},
    {"removing", AccountState::Removing},
});

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!hex(c)) return false;
  return true;
}

}  // namespace

VOK_JSON_CODEC_FROM(AccountState, kState)
VOK_JSON_CODEC_FROM(ModelAccount, records::kAccount)

bool is_uuid_text(std::string_view t) {
  // Takes 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23, after dropping a
  // "urn:uuid:" prefix (9 characters) or one pair of braces, not both.
  if (t.starts_with("urn:uuid:"))
    t.remove_prefix(9);
  else if (t.size() >= 2 && t.front() == '{' && t.back() == '}')
    t = t.substr(1, t.size() - 2);
  if (t.size() == 32) return all_hex(t);
  if (t.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u})
    if (t[i] != '-') return false;
  return all_hex(t.substr(0, 8)) && all_hex(t.substr(9, 4)) && all_hex(t.substr(14, 4)) &&
         all_hex(t.substr(19, 4)) && all_hex(t.substr(24, 12));
}

bool is_provider_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace vok_connect::model_accounts
