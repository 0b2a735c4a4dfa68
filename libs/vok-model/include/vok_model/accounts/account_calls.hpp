// The model-account calls of the Models screen, below the host: list, add, re-key, rename,
// reconnect and remove model accounts, and read a Codex account's usage. Each is a typed
// call; the host reads its method's params and answers the page with the record's JSON form
// or the error's text.
//
// Every text given is trimmed of white space first. Every call but `usage` needs the key
// store and fails with "This computer cannot save accounts." without one. When a later step
// fails, earlier marks stay (an account left "reconnecting" or "removing"); the person
// repeats the action. Leases held on an account stop re-keying, reconnecting and removing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_core/result.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/provider_error.hpp"
#include "vok_model/usage/subscription_usage.hpp"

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

template <class T>
using AccountAnswer = vok_core::Expected<T, AccountCallError>;

// What adding an account takes: the provider, the page's request id (adding twice with one
// request gives the first account back), a name and, for a key account, its key (checked
// with the vendor first; a command-line program's account keeps none and signs in instead).
struct NewAccount {
  std::string provider;
  std::string request;
  std::string name;
  std::string key;
};

class AccountCalls {
 public:
  // `keys`: the host's key store; none on a computer that keeps no keys.
  explicit AccountCalls(std::optional<vok_connect::api_keys::ApiKeys> keys)
      : keys_(std::move(keys)) {}

  AccountAnswer<std::vector<ModelAccount>> list() const;
  AccountAnswer<ModelAccount> add(const NewAccount& account) const;
  // A key account's new key, checked with the vendor, once its requests have finished.
  AccountAnswer<ModelAccount> replace_key(std::string_view account, std::string_view key) const;
  AccountAnswer<ModelAccount> rename(std::string_view account, std::string_view name) const;
  // Marks the account for reconnecting and stops its programs' processes.
  AccountAnswer<ModelAccount> reconnect(std::string_view account) const;
  // Removes the account, a program's account signed out of its program first.
  AccountAnswer<void> remove(std::string_view account) const;
  // The latest usage report of "codex" or a codex account, read afresh from the program;
  // none when it reported no windows.
  AccountAnswer<std::optional<usage::SubscriptionUsage>> usage(std::string_view account) const;

 private:
  std::optional<vok_connect::api_keys::ApiKeys> keys_;
};

}  // namespace vok_model::accounts
