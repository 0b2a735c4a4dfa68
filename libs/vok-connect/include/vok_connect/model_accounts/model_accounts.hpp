// ModelAccounts: the model accounts of one store: the folder "model-accounts" in the store
// folder, the record file "accounts.json" in it (one compact JSON array of `ModelAccount`,
// removed records kept as tombstones), one private folder per account named by its id, and
// the secret-store items "model-account:{id}" holding the keys.
//
// Changes (create, rename, activate, begin_reconnect, replace_key, begin_remove,
// finish_remove) hold the folder's lock from before reading the file until after writing
// it, secret-store calls included; every handle on the same folder in this process shares
// that lock (`LOCKS`). Readers take no lock and always see a whole file: it is replaced by
// rename (through "{uuid}.tmp", 0600), never written in place. Other processes on the same
// store are not coordinated. The lease counts (leases.hpp) are read at the moment of a check;
// nothing here takes a lease.
//
// States: create → "active" with a key, "reconnecting" without (revision 1);
// begin_reconnect: active → reconnecting (+1); replace_key: reconnecting, no lease → active
// (+1); activate after a sign-in: → active (same revision, identity rules); begin_remove →
// removing (+1); finish_remove: removing, no lease → removed (+1, name and identity cleared,
// key and folder deleted). At most 32 records that are not removed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/error.hpp"
#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_connect/secrets/secrets.hpp"

namespace vok_connect::model_accounts {

class ModelAccounts {
 public:
  // Cannot fail; nothing is read or created on disk.
  static ModelAccounts open(const std::filesystem::path& store,
                            std::shared_ptr<secrets::Secrets> secrets);

  // Every record, removed ones included; a missing file is the empty list.
  ConnectResult<std::vector<ModelAccount>> records() const;
  // Replaces the record file.
  ConnectResult<void> write(const std::vector<ModelAccount>& records) const;
  // The records that are not removed, in file order.
  ConnectResult<std::vector<ModelAccount>> list() const;
  ConnectResult<ModelAccount> find(std::string_view id) const;
  // The stored key of an active account; none for any other state.
  ConnectResult<std::optional<std::string>> key(std::string_view id) const;
  // The account's private folder; never a link.
  ConnectResult<std::filesystem::path> directory(std::string_view id) const;

  ConnectResult<ModelAccount> create(std::string_view provider, std::string_view setup,
                                     std::string_view name, std::optional<std::string> key) const;
  ConnectResult<ModelAccount> rename(std::string_view id, std::string_view name) const;
  ConnectResult<ModelAccount> activate(const ModelAccount& seen,
                                       std::optional<std::string> identity) const;
  ConnectResult<ModelAccount> begin_reconnect(std::string_view id) const;
  ConnectResult<ModelAccount> replace_key(std::string_view id, std::string_view key) const;
  ConnectResult<ModelAccount> begin_remove(std::string_view id) const;
  ConnectResult<void> finish_remove(std::string_view id) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  ModelAccounts(std::filesystem::path folder, std::shared_ptr<secrets::Secrets> secrets,
                std::shared_ptr<std::mutex> lock)
      : folder_(std::move(folder)), secrets_(std::move(secrets)), lock_(std::move(lock)) {}

  std::filesystem::path folder_;
  std::shared_ptr<secrets::Secrets> secrets_;
  std::shared_ptr<std::mutex> lock_;
};

// The name trimmed: 1 to 80 characters, none below U+0020 or from U+007F to U+009F.
ConnectResult<std::string> valid_name(std::string_view name);
// The id is the provider (a provider name), "~" and a UUID text.
ConnectResult<void> validate_id(std::string_view id, std::string_view provider);
// Makes `path` a folder (with missing parents) of mode 0700; a non-folder there, a link
// included, is refused.
ConnectResult<void> private_directory(const std::filesystem::path& path);
// The secret-store item of an account's key: "model-account:{id}".
std::string secret_name(std::string_view id);

}  // namespace vok_connect::model_accounts
