// KeySource: the saved API keys and model accounts of the connections, as the model layer
// reads them. The application installs one for the whole process
// (`vok_model::keys::set_source`); the model layer asks the environment first and the source
// second, so a key set in the environment always wins. The saved-keys store `ApiKeys`
// (api_keys/api_keys.hpp) is the application's source.
//
// Implementations are shared through std::shared_ptr and may be called from any thread at
// any time, also concurrently. `key` and `has` are called under the model layer's read
// lock of the process-wide slot, so they must never install a source themselves. No key
// ever appears in an error text or a log.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/error.hpp"
#include "vok_connect/model_accounts/model_account.hpp"

namespace vok_connect::keys {

using model_accounts::ModelAccount;

class KeySource {
 public:
  virtual ~KeySource() = default;

  // The saved key for an environment-variable name ("OPENAI_API_KEY"); none when there is
  // none.
  virtual std::optional<std::string> key(std::string_view variable) const = 0;
  // Whether `key` would give a key for the name; may answer without reading the secret.
  virtual bool has(std::string_view variable) const = 0;
  // The model accounts that are not removed, in the store's order. The model layer shows a
  // failure as an Api error of the provider "accounts" with this error's text.
  virtual ConnectResult<std::vector<ModelAccount>> model_accounts() const = 0;
  // The private folder of the account with this id; none when no account that is not
  // removed has it, or its folder is missing or a symbolic link.
  virtual std::optional<std::filesystem::path> account_directory(std::string_view id) const = 0;
  // Marks the account active after a sign-in, with the identity the sign-in made known.
  virtual ConnectResult<void> activate_account(const ModelAccount& account,
                                               std::optional<std::string> identity) const = 0;
  // The saved key of an active account that is not removed; none otherwise.
  virtual std::optional<std::string> account_key(std::string_view id) const = 0;
};

using SharedKeySource = std::shared_ptr<const KeySource>;

}  // namespace vok_connect::keys
