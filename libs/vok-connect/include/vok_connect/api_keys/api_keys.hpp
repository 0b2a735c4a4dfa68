// ApiKeys: the API keys a person pasted for the providers that take one (Anthropic, OpenAI,
// OpenCode Go), for the whole store. A pasted key is checked against the provider's model
// list before it is kept; its value lives only in the secret store ("api-key:{provider}");
// the index "api-keys.json" in the store folder (a compact JSON array of provider ids, in
// the order first saved) says which providers have one and holds no key. It also checks the
// keys given for model accounts (`validate_account_key`), and carries the store's model
// accounts (`accounts`).
//
// The same handle is the application's key source (KeySource): `key` answers the three
// provider variables ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_GO_API_KEY") from a
// memory table filled on save and on first read, else from the secret store when the index
// lists the provider; every other name is none. The environment wins before this handle is
// asked (the model layer's lookup). The account half forwards to ModelAccounts.
//
// Copies share the secret store and the memory table. The table's mutex is held only for
// one lookup or change, never across the check, a file or a secret-store call. The checks
// never follow a redirect (the request carries the key) and read no body. No key ever
// reaches an error text or a log.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/error.hpp"
#include "vok_connect/keys/key_source.hpp"
#include "vok_connect/model_accounts/model_accounts.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_connect::api_keys {

// The base address of the named endpoint of a name, when there is one (the model layer's
// `vok_model::endpoints::base_of`, handed in by whoever opens the store).
using EndpointBase = std::function<std::optional<std::string>(std::string_view name)>;

class ApiKeys final : public keys::KeySource {
 public:
  // Cannot fail; nothing is read at open.
  static ApiKeys open(const std::filesystem::path& store, std::shared_ptr<secrets::Secrets> secrets,
                      EndpointBase endpoint_base = {});

  // One of "anthropic", "openai", "opencode-go"; else Unknown with the text.
  static ConnectResult<void> known(std::string_view provider);
  // "api-key:{provider}".
  static std::string secret(std::string_view provider);

  // The index as read now; an unreadable or malformed one is empty.
  std::vector<std::string> saved() const;
  ConnectResult<void> write_index(const std::vector<std::string>& providers) const;
  // The memory table, else the secret store (the index not consulted).
  std::optional<std::string> saved_key(std::string_view provider) const;
  // Checks the trimmed key, stores it, fills the table and lists the provider. A cancelled
  // token ends the check at once with Cancelled, and nothing is kept.
  ConnectResult<void> save(std::string_view provider, std::string_view key,
                           const vok_os::sync::CancelToken& cancel) const;
  ConnectResult<void> save(std::string_view provider, std::string_view key) const {
    return save(provider, key, vok_os::sync::CancelToken::never());
  }
  // Asks the provider whether it accepts the key (Anthropic and OpenAI).
  ConnectResult<void> check(std::string_view provider, std::string_view key,
                            const vok_os::sync::CancelToken& cancel) const;
  ConnectResult<void> check(std::string_view provider, std::string_view key) const {
    return check(provider, key, vok_os::sync::CancelToken::never());
  }
  // The check before a key is given to a model account.
  ConnectResult<void> validate_account_key(std::string_view provider, std::string_view key) const;
  // Deletes the stored key, drops it from the table and the index.
  ConnectResult<void> forget(std::string_view provider) const;

  const model_accounts::ModelAccounts& accounts() const { return accounts_; }

  // KeySource.
  std::optional<std::string> key(std::string_view variable) const override;
  bool has(std::string_view variable) const override;
  ConnectResult<std::vector<keys::ModelAccount>> model_accounts() const override;
  std::optional<std::filesystem::path> account_directory(std::string_view id) const override;
  ConnectResult<void> activate_account(const keys::ModelAccount& account,
                                       std::optional<std::string> identity) const override;
  std::optional<std::string> account_key(std::string_view id) const override;

 private:
  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> keys;
  };
  ApiKeys(model_accounts::ModelAccounts accounts, std::filesystem::path index,
          std::shared_ptr<secrets::Secrets> secrets, EndpointBase endpoint_base)
      : accounts_(std::move(accounts)),
        index_(std::move(index)),
        secrets_(std::move(secrets)),
        endpoint_base_(std::move(endpoint_base)),
        cache_(std::make_shared<Cache>()) {}

  model_accounts::ModelAccounts accounts_;
  std::filesystem::path index_;
  std::shared_ptr<secrets::Secrets> secrets_;
  EndpointBase endpoint_base_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace vok_connect::api_keys
