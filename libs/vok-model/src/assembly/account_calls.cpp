// The model-account calls: each step by step over the key store, the account model, the
// leases and the command-line programs.
#include "vok_model/accounts/account_calls.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_model::accounts {

namespace {

using vok_connect::api_keys::ApiKeys;
using vok_connect::model_accounts::ModelAccounts;

AccountCallError fail(std::string text) {
  return AccountCallError(std::move(text));
}
AccountCallError fail(const ProviderError& e) {
  return AccountCallError(e);
}

// Every text a caller hands in passes through here before it is compared or stored, so " codex~7 "
// and "codex~7" name the same account. Text of white space only becomes empty.
std::string account_text(std::string_view text) {
  return std::string(vok_core::text::trim_white_space(text));
}

// Given when `keys_` is null. The calls that work on the store test this first, since each of them
// goes on to dereference `keys_`.
AccountCallError no_store() {
  return fail("This computer cannot save accounts.");
}

// Signs a removing account out of its command-line program (nothing for a key account).
vok_core::Expected<void, AccountCallError> logout(const ModelAccount& removing) {
  // The record is read again instead of relying on `removing`, which was taken before the
  // processes were stopped. Sign-out goes on only if the stored record is still being removed at
  // the same revision and nothing is active on it; otherwise it could sign out an account that has
  // changed meanwhile.
  const auto now = VOK_TRY(get(removing.id));
  if (!now) return std::unexpected(fail(unavailable(removing.id)));
  if (now->state != AccountState::Removing || now->revision != removing.revision ||
      active(removing.id) > 0)
    return std::unexpected(fail(unavailable(removing.id)));
  const auto program_kind = cli::cli_of(now->provider);
  // A provider without a program has no sign-in to end, so this counts as success and `remove`
  // goes on to finish.
  if (!program_kind) return {};
  const auto source = keys::source();
  const auto folder = source ? source->account_directory(removing.id) : std::nullopt;
  const auto program = cli::locate(*program_kind);
  // Without the program the sign-out cannot run. Removal may still go on if the account has no
  // identity and its folder holds the marker file; in the other cases the error keeps `remove`
  // from reaching `finish_remove`. The `error_code` form makes a file system failure read as "no
  // marker" instead of throwing.
  if (!program) {
    std::error_code ec;
    if (!removing.identity && folder &&
        std::filesystem::is_regular_file(*folder / ".vok-setup-unused", ec))
      return {};
    return std::unexpected(fail(ProviderError::missing_credential(fmt::format(
        "Install {} to remove its saved sign-in.", cli::provider_name(*program_kind)))));
  }
  if (!folder) return std::unexpected(fail(unavailable(removing.id)));
  vok_os::process::Command cmd = cli::command(*program_kind, *program);
  VOK_TRY(configure(cmd, *now, *folder));
  for (const char* arg : cli::program_of(*program_kind).facts().sign_out_args) cmd.arg(arg);
  cmd.streams({.input = vok_os::process::Stdio::null,
               .output = vok_os::process::Stdio::null,
               .error = vok_os::process::Stdio::null})
      .kill_on_drop(true);
  // Ended with this process, also a killed one, as every agent program is.
  auto child = vok_os::process::spawn_tied(std::move(cmd), SIGKILL);
  if (!child) return std::unexpected(fail(unavailable(removing.id)));
  const vok_os::process::Tree group(*child);
  // The token never cancels, so only the program's end or the 15 second deadline finishes this
  // wait.
  auto status = child->wait_until(vok_os::sync::CancelToken::never(),
                                  vok_os::sync::Clock::now() + std::chrono::seconds(15));
  // Whatever the program left running in its group goes; a child still running is killed
  // with it and reaped.
  group.terminate();
  if (!status) (void)child->wait(vok_os::sync::CancelToken::never());  // killed just now
  // A missed deadline and a failing exit code get the same answer: a sign-out that needs 16
  // seconds counts as failed, and the account is not finished off.
  if (!status || !status->success()) return std::unexpected(fail(unavailable(removing.id)));
  return {};
}

}  // namespace

// Takes either an account id or a bare provider name, told apart by the '~' that `add` puts into
// ids. "codex~7" must have a record, while "codex" leaves `record` empty and asks for the usage
// without an account.
AccountAnswer<std::optional<usage::SubscriptionUsage>> AccountCalls::usage(
    std::string_view account) const {
  const std::string text = account_text(account);
  std::optional<ModelAccount> record;
  if (text.find('~') != std::string::npos) {
    record = VOK_TRY(get(text));
    if (!record) return std::unexpected(fail("This account was removed."));
  }
  if (provider(text) != "codex")
    return std::unexpected(fail("This provider reports usage while it works."));
  // Read afresh over an app server started for that, under a lease on the account.
  if (auto refreshed = cli::refresh_codex_usage(record); !refreshed)
    return std::unexpected(fail(refreshed.error()));
  // The refresh is tested only for failure; the figures are read here under the same text, so this
  // must come after it.
  return usage::usage_of(text);
}

AccountAnswer<std::vector<ModelAccount>> AccountCalls::list() const {
  if (!keys_) return std::unexpected(no_store());
  return VOK_TRY(keys_->accounts().list());
}

// The id is built from provider and request, which makes a repeated request harmless: "openai"
// with request "r1" gives "openai~r1" both times, and the second call returns the account already
// there. That return comes before the key is looked at, so a repeat with another name or key
// changes nothing.
AccountAnswer<ModelAccount> AccountCalls::add(const NewAccount& account) const {
  if (!keys_) return std::unexpected(no_store());
  const ModelAccounts& store = keys_->accounts();
  const std::string provider_name = account_text(account.provider);
  const std::string request = account_text(account.request);
  const std::string id = fmt::format("{}~{}", provider_name, request);
  for (auto& a : VOK_TRY(store.list()))
    if (a.id == id) return std::move(a);
  const bool program = cli::cli_of(provider_name).has_value();
  const std::string key = account_text(account.key);
  VOK_TRY(keys_->validate_account_key(provider_name, key));
  // For a program's provider no key is stored, even if the caller sent one.
  return VOK_TRY(store.create(provider_name, request, account_text(account.name),
                              program ? std::nullopt : std::optional<std::string>(key)));
}

// The new key is validated before `begin_reconnect`, so a rejected key leaves the account as it
// was. After that step the order matters: with a request still active the call ends with the
// reconnect begun and the old key not yet replaced, and the caller has to try again.
AccountAnswer<ModelAccount> AccountCalls::replace_key(std::string_view account,
                                                      std::string_view key_text) const {
  if (!keys_) return std::unexpected(no_store());
  const ModelAccounts& store = keys_->accounts();
  const ModelAccount found = VOK_TRY(store.find(account_text(account)));
  // These accounts sign in through their program, so there is no key to replace.
  if (cli::cli_of(found.provider)) return std::unexpected(fail("Use Sign in for this account."));
  const std::string key = account_text(key_text);
  VOK_TRY(keys_->validate_account_key(found.provider, key));
  VOK_TRY(store.begin_reconnect(found.id));
  // Done before the busy test, so the remembered usage is dropped even when the call ends there.
  usage::forget_account(found.id);
  if (active(found.id) > 0)
    return std::unexpected(
        fail("This account is finishing a request. Try again when it finishes."));
  return VOK_TRY(store.replace_key(found.id, key));
}

AccountAnswer<ModelAccount> AccountCalls::rename(std::string_view account,
                                                 std::string_view name) const {
  if (!keys_) return std::unexpected(no_store());
  return VOK_TRY(keys_->accounts().rename(account_text(account), account_text(name)));
}

// For accounts whose sign-in is renewed elsewhere: it begins the reconnect and stops the account's
// processes but sets no key. The record is looked up last, so the caller gets the state after
// those steps.
AccountAnswer<ModelAccount> AccountCalls::reconnect(std::string_view account) const {
  if (!keys_) return std::unexpected(no_store());
  const ModelAccounts& store = keys_->accounts();
  const std::string id = account_text(account);
  VOK_TRY(store.begin_reconnect(id));
  usage::forget_account(id);
  if (active(id) > 0)
    return std::unexpected(fail("This account is busy. Try again when its request finishes."));
  VOK_TRY(stop_processes(id));
  return VOK_TRY(store.find(id));
}

// The steps run from the mark to the deletion: begin, test for active requests, stop processes,
// sign out, finish. A failure at any step returns before `finish_remove`. The record from
// `begin_remove` is handed to `logout`, which compares its revision with the stored one.
AccountAnswer<void> AccountCalls::remove(std::string_view account) const {
  if (!keys_) return std::unexpected(no_store());
  const ModelAccounts& store = keys_->accounts();
  const std::string id = account_text(account);
  const ModelAccount removing = VOK_TRY(store.begin_remove(id));
  if (active(id) > 0)
    return std::unexpected(
        fail("This account is finishing a request. Retry removal when it finishes."));
  VOK_TRY(stop_processes(id));
  VOK_TRY(logout(removing));
  VOK_TRY(store.finish_remove(id));
  // Forgotten only once the store has finished the removal, so a failed attempt keeps the usage.
  usage::forget_account(id);
  return {};
}

}  // namespace vok_model::accounts
