// The model methods' rows (models.cpp): "models", "model", the saved-key methods, the seven model
// account methods and "subscription_usage"; and the host's key store.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/rows.hpp"

namespace vok_host::models {

// The host's key store: the process's key source when it is the store's saved keys (the
// program builds its facade with saved keys on); none on a computer that keeps no keys.
std::optional<vok_connect::api_keys::ApiKeys> api_keys();

std::span<const rows::Row> model_rows();
// The model account, a record the page reads in the accounts' answers.
std::span<const rows::PageRecord> model_records();

// What saving or forgetting a key answers ("api_key_save", "api_key_forget", and "chat_key" for
// another computer's chats): the providers that have a key now; a key saved for the provider
// whose keys are not checked says so ("verified": false).
struct KeysSaved {
  std::vector<std::string> saved;
  std::optional<bool> verified{};
};
inline constexpr auto kKeysSaved =
    answers::record<KeysSaved>(vok_core::json::field("saved", &KeysSaved::saved),
                               vok_core::json::field("verified", &KeysSaved::verified).optional());

// The model back ends of the Models screen, each probed ("models", and the resource kind of
// that name).
Result<rows::Value> backends();

}  // namespace vok_host::models
