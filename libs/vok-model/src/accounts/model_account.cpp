// Model accounts through the key source: lookup, the acceptance rules, keys, folders and
// the environment of an account's child processes.
#include "vok_model/accounts/model_account.hpp"

#include <cerrno>
#include <system_error>

#include "vok_model/keys/api_key.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/process/command.hpp"

namespace vok_model::accounts {

namespace {

constexpr std::string_view kUnavailable =
    "This account is unavailable. Choose an account or reconnect it in Models.";

enum class Use { Request, Setup };

// The current record compared with the copy: same revision and provider, and a state the
// use allows.
Result<void> current(const ModelAccount& copy, Use use) {
  auto found = VOK_TRY(get(copy.id));
  if (!found || found->revision != copy.revision || found->provider != copy.provider)
    return std::unexpected(unavailable(copy.id));
  const bool allowed = use == Use::Request ? found->state == AccountState::Active
                                           : found->state != AccountState::Removing;
  if (!allowed) return std::unexpected(unavailable(copy.id));
  return {};
}

Result<std::filesystem::path> folder_of(std::string_view id) {
  auto source = keys::source();
  if (!source) return std::unexpected(unavailable(id));
  auto dir = source->account_directory(id);
  if (!dir) return std::unexpected(unavailable(id));
  return std::move(*dir);
}

}  // namespace

Result<std::vector<ModelAccount>> list() {
  auto source = keys::source();
  if (!source) return std::vector<ModelAccount>{};
  auto listed = source->model_accounts();
  if (!listed) return std::unexpected(ProviderError::api("accounts", listed.error().message()));
  return std::move(*listed);
}

Result<std::optional<ModelAccount>> get(std::string_view id) {
  for (auto& a : VOK_TRY(list()))
    if (a.id == id) return std::optional<ModelAccount>(std::move(a));
  return std::optional<ModelAccount>{};
}

std::string_view provider(std::string_view text) {
  return text.substr(0, text.find('~'));
}

ProviderError unavailable(std::string_view text) {
  return ProviderError::api(std::string(provider(text)), std::string(kUnavailable));
}

Result<void> check(const ModelAccount& account) {
  return current(account, Use::Request);
}

Result<std::string> key(const ModelAccount& account) {
  VOK_TRY(check(account));
  auto source = keys::source();
  if (!source) return std::unexpected(unavailable(account.id));
  auto k = source->account_key(account.id);
  if (!k) return std::unexpected(unavailable(account.id));
  return std::move(*k);
}

Result<std::filesystem::path> directory(const ModelAccount& account) {
  VOK_TRY(check(account));
  return folder_of(account.id);
}

Result<void> configure(vok_os::process::Command& command, const ModelAccount& account,
                       const std::filesystem::path& dir) {
  if (account.provider == "claude") {
    for (const char* v :
         {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
          "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR", "ANTHROPIC_BASE_URL",
          "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
      command.env_remove(v);
    command.env("CLAUDE_CONFIG_DIR", dir.string());
    return {};
  }
  if (account.provider == "codex") {
    for (const char* v : {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_IDENTITY_TOKEN",
                          "OPENAI_IDENTITY_TOKEN_FILE", "CODEX_SQLITE_HOME", "OPENAI_BASE_URL"})
      command.env_remove(v);
    command.env("CODEX_HOME", dir.string());
    return {};
  }
  return std::unexpected(unavailable(account.id));
}

Result<void> setup_command(vok_os::process::Command& command, const ModelAccount& account) {
  VOK_TRY(current(account, Use::Setup));
  const auto dir = VOK_TRY(folder_of(account.id));
  return configure(command, account, dir);
}

Result<void> login_command(vok_os::process::Command& command, const ModelAccount& account) {
  VOK_TRY(setup_command(command, account));
  const auto dir = VOK_TRY(folder_of(account.id));
  std::error_code ec;
  std::filesystem::remove(dir / ".vok-setup-unused", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(unavailable(account.id));
  return {};
}

void record_usage(const ModelAccount& account, usage::SubscriptionUsage usage) {
  if (!check(account)) return;
  usage.account = account.id;
  usage::record_while(std::move(usage), [account] { return check(account).has_value(); });
}

}  // namespace vok_model::accounts
