// The model-account calls of the Models screen, below the host: list, add, re-key, rename,
// reconnect and remove model accounts, and read a Codex account's usage. The host's method
// table hands each call its method name and JSON params unchanged ("model_accounts",
// "model_account_add", "model_account_key", "model_account_rename",
// "model_account_reconnect", "model_account_remove", "model_account_usage") and answers the
// page with the JSON value, or with the error's text.
//
// Params: the value under a key when it is a JSON string, trimmed; otherwise the empty text.
// Every call but "model_account_usage" needs the key store and fails with "This computer
// cannot save accounts." without one. When a later step fails, earlier marks stay (an
// account left "reconnecting" or "removing"); the person repeats the action. Leases held on
// an account stop re-keying, reconnecting and removing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_core/result.hpp"
#include "vok_model/provider_error.hpp"

namespace vok_model::accounts {

// A failed call: the text the page shows (a message of its own, or the display text of the
// key store's or the model layer's error).
struct AccountCallError {
  AccountCallError(std::string t) : text(std::move(t)) {}                      // NOLINT: implicit
  AccountCallError(const vok_connect::ConnectError& e) : text(e.message()) {}  // NOLINT
  AccountCallError(const ProviderError& e) : text(e.message()) {}              // NOLINT
  const std::string& message() const { return text; }
  std::string text;
};

class AccountCalls {
 public:
  // `keys`: the host's key store; none on a computer that keeps no keys.
  explicit AccountCalls(std::optional<vok_connect::api_keys::ApiKeys> keys)
      : keys_(std::move(keys)) {}

  vok_core::Expected<nlohmann::ordered_json, AccountCallError> call(
      std::string_view method, const nlohmann::ordered_json& params) const;

 private:
  std::optional<vok_connect::api_keys::ApiKeys> keys_;
};

}  // namespace vok_model::accounts
