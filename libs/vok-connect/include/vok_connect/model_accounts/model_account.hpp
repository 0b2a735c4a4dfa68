// ModelAccount: one of the person's accounts with a model provider, as the model-account
// store keeps it in "model-accounts/accounts.json" and as the model layer, the host and the
// page see it. The record lives here, below the model layer, because the store that owns
// it is here; the model layer names it `vok_model::accounts::ModelAccount`.
//
// JSON: an object with exactly the keys "id", "provider", "name", "identity" (text or
// null), "revision", "state" ("active", "reconnecting", "removing") and "removed", always
// all written, in that order. Reading: "id", "provider" and "name" are required;
// "identity" may be absent or null, "revision" absent (0), "state" absent ("active"),
// "removed" absent (false); other keys are skipped, a key given twice fails, and the array
// form (the values in field order) is read too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_connect::model_accounts {

enum class AccountState : std::uint8_t { Active, Reconnecting, Removing };
VOK_JSON_CODEC(AccountState);

struct ModelAccount {
  std::string id;        // the provider, "~" and a UUID
  std::string provider;  // the part of `id` before its first "~"
  std::string name;
  std::optional<std::string> identity;
  std::uint64_t revision = 0;
  AccountState state = AccountState::Active;
  bool removed = false;

  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};
VOK_JSON_CODEC(ModelAccount);

// Whether `text` is a UUID in one of its standard text forms: 32 hexadecimal digits, plain
// or in the hyphenated 8-4-4-4-12 groups, optionally in braces or after "urn:uuid:", in
// either letter case.
bool is_uuid_text(std::string_view text);

// Whether `name` is non-empty and only 'a' to 'z', '0' to '9', '_' and '-'.
bool is_provider_name(std::string_view name);

}  // namespace vok_connect::model_accounts
