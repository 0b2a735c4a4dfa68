// Model accounts: one configured account of a vendor or endpoint, known by an id of the
// form provider "~" account. The connections' key source lists them and holds their saved
// keys; an account is checked to still exist each time its key is asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_model/provider_settings.hpp"

namespace vok_connect::keys {
class KeySource;
}

namespace vok_model::accounts {

struct ModelAccount {
  std::string id;  // provider "~" account

  // The part of the id before its first "~".
  std::string_view provider() const;
  // The account's saved API key in `keys`; fails when the account is gone or holds no key
  // (or there is no key source).
  Result<std::string> key(const vok_connect::keys::KeySource* keys) const;

  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};

// The account with this id in `keys`; none without a key source or such an account. A key
// source that cannot list its accounts fails with an Api error of the id's provider.
Result<std::optional<ModelAccount>> get(std::string_view id,
                                        const vok_connect::keys::KeySource* keys);

// The provider of an account for a model (which may be empty), wrapped in an
// AccountProvider; base addresses, HTTP settings and the key source come from `settings`.
Result<BoxedProvider> build(const ModelAccount& account, std::string_view model,
                            const ProviderSettings& settings);

// The error of an account that is gone or cannot be used.
ProviderError unavailable(std::string_view account_id);

}  // namespace vok_model::accounts
