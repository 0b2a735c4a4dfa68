// An in-memory key source for the model layer's tests: saved provider keys by variable
// name, model accounts with their keys and folders, all changed by the test while the
// source is installed. Installing one for a scope and putting the earlier one back is
// `InstalledSource`.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vok_model/keys/api_key.hpp"

namespace vok_model::testing {

class FakeKeySource final : public vok_connect::keys::KeySource {
 public:
  std::optional<std::string> key(std::string_view variable) const override {
    std::lock_guard lock(m_);
    ++key_calls;
    auto it = keys.find(std::string(variable));
    return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool has(std::string_view variable) const override {
    std::lock_guard lock(m_);
    return keys.count(std::string(variable)) > 0;
  }
  vok_connect::ConnectResult<std::vector<vok_connect::model_accounts::ModelAccount>>
  model_accounts() const override {
    std::lock_guard lock(m_);
    if (failing)
      return std::unexpected(vok_connect::ConnectError::Provider{"Could not read model accounts."});
    return accounts;
  }
  std::optional<std::filesystem::path> account_directory(std::string_view id) const override {
    std::lock_guard lock(m_);
    auto it = folders.find(std::string(id));
    return it == folders.end() ? std::nullopt : std::optional<std::filesystem::path>(it->second);
  }
  vok_connect::ConnectResult<void> activate_account(
      const vok_connect::model_accounts::ModelAccount&, std::optional<std::string>) const override {
    return {};
  }
  std::optional<std::string> account_key(std::string_view id) const override {
    std::lock_guard lock(m_);
    auto it = account_keys.find(std::string(id));
    return it == account_keys.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // The test edits these under `edit()`.
  std::unique_lock<std::mutex> edit() { return std::unique_lock(m_); }
  std::map<std::string, std::string> keys;
  std::vector<vok_connect::model_accounts::ModelAccount> accounts;
  std::map<std::string, std::string> account_keys;
  std::map<std::string, std::filesystem::path> folders;
  bool failing = false;
  mutable int key_calls = 0;

 private:
  mutable std::mutex m_;
};

// Installs a fresh FakeKeySource for the scope; the one before comes back after.
struct InstalledSource {
  InstalledSource() : before(keys::source()), fake(std::make_shared<FakeKeySource>()) {
    keys::set_source(fake);
  }
  ~InstalledSource() { keys::set_source(before); }
  keys::SharedKeySource before;
  std::shared_ptr<FakeKeySource> fake;
};

}  // namespace vok_model::testing
