// Model accounts: one configured account of a vendor or endpoint, known by an id of the
// form provider "~" account. The key source lists them and holds their saved keys; an
// account is checked to still exist each time its key is asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_model/provider_settings.hpp"

namespace vok_model::accounts {

struct ModelAccount {
  std::string id;  // provider "~" account

  // The part of the id before its first "~".
  std::string_view provider() const;
  // The account's saved API key; fails when the account is gone or holds no key.
  Result<std::string> key() const;

  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};

// The account with this id; none without a key source or such an account.
Result<std::optional<ModelAccount>> get(std::string_view id);

// The provider of an account for a model (which may be empty), wrapped in an
// AccountProvider; base addresses and HTTP settings come from `settings`.
Result<BoxedProvider> build(const ModelAccount& account, std::string_view model,
                            const ProviderSettings& settings);

// The error of an account that is gone or cannot be used.
ProviderError unavailable(std::string_view account_id);

}  // namespace vok_model::accounts
