// The model-account calls: each method step by step over the key store, the account model,
// the leases and the command-line programs.
#include "vok_model/accounts/account_calls.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_models.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_model::accounts {

namespace {

using Value = nlohmann::ordered_json;
using Reply = vok_core::Expected<Value, AccountCallError>;
using vok_connect::api_keys::ApiKeys;
using vok_connect::model_accounts::ModelAccounts;

AccountCallError fail(std::string text) {
  return AccountCallError(std::move(text));
}
AccountCallError fail(const ProviderError& e) {
  return AccountCallError(e);
}

std::string param(const Value& params, const char* key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return std::string(vok_core::text::trim_white_space(it->get_ref<const std::string&>()));
}

Value to_json(const ModelAccount& a) {
  return VOK_MUST(vok_core::json::to_value(a));
}

// Signs a removing account out of its command-line program (nothing for a key account).
vok_core::Expected<void, AccountCallError> logout(const ModelAccount& removing) {
  const auto now = VOK_TRY(get(removing.id));
  if (!now) return std::unexpected(fail(unavailable(removing.id)));
  if (now->state != AccountState::Removing || now->revision != removing.revision ||
      active(removing.id) > 0)
    return std::unexpected(fail(unavailable(removing.id)));
  const auto program_kind = cli::cli_of(now->provider);
  if (!program_kind) return {};
  const auto source = keys::source();
  const auto folder = source ? source->account_directory(removing.id) : std::nullopt;
  const auto program = cli::locate(*program_kind);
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
  if (*program_kind == cli::Cli::Claude)
    cmd.args({"auth", "logout"});
  else
    cmd.arg("logout");
  cmd.standard_input(vok_os::process::Stdio::null)
      .standard_output(vok_os::process::Stdio::null)
      .standard_error(vok_os::process::Stdio::null)
      .kill_on_drop(true);
  auto child = cmd.spawn();
  if (!child) return std::unexpected(fail(unavailable(removing.id)));
  const vok_os::process::Tree group(*child);
  auto status = child->wait_until(vok_os::sync::CancelToken::never(),
                                  vok_os::sync::Clock::now() + std::chrono::seconds(15));
  // Whatever the program left running in its group goes; a child still running is killed
  // with it and reaped.
  group.terminate();
  if (!status) (void)child->wait(vok_os::sync::CancelToken::never());  // killed just now
  if (!status || !status->success()) return std::unexpected(fail(unavailable(removing.id)));
  return {};
}

Reply usage_call(const Value& params) {
  const std::string text = param(params, "account");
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
  const auto u = usage::usage_of(text);
  if (!u) return Value(nullptr);
  return VOK_MUST(vok_core::json::to_value(*u));
}

}  // namespace

Reply AccountCalls::call(std::string_view method, const Value& params) const {
  static constexpr std::string_view kMethods[] = {"model_accounts",          "model_account_add",
                                                  "model_account_key",       "model_account_rename",
                                                  "model_account_reconnect", "model_account_remove",
                                                  "model_account_usage"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return std::unexpected(fail("Unknown account action"));
  if (method == "model_account_usage") return usage_call(params);
  if (!keys_) return std::unexpected(fail("This computer cannot save accounts."));
  const ApiKeys& keys = *keys_;
  const ModelAccounts& store = keys.accounts();

  if (method == "model_accounts") {
    Value out = Value::array();
    for (const auto& a : VOK_TRY(store.list())) out.push_back(to_json(a));
    return out;
  }
  if (method == "model_account_add") {
    const std::string provider_name = param(params, "provider");
    const std::string request = param(params, "request");
    const std::string id = fmt::format("{}~{}", provider_name, request);
    for (const auto& a : VOK_TRY(store.list()))
      if (a.id == id) return to_json(a);
    const bool program = cli::cli_of(provider_name).has_value();
    const std::string key = param(params, "key");
    VOK_TRY(keys.validate_account_key(provider_name, key));
    return to_json(VOK_TRY(store.create(
        provider_name, request, param(params, "name"),
        program ? std::nullopt
                : std::optional<std::string>(std::string(vok_core::text::trim_white_space(key))))));
  }
  if (method == "model_account_key") {
    const ModelAccount found = VOK_TRY(store.find(param(params, "account")));
    if (cli::cli_of(found.provider)) return std::unexpected(fail("Use Sign in for this account."));
    const std::string key = param(params, "key");
    VOK_TRY(keys.validate_account_key(found.provider, key));
    VOK_TRY(store.begin_reconnect(found.id));
    usage::forget_account(found.id);
    if (active(found.id) > 0)
      return std::unexpected(
          fail("This account is finishing a request. Try again when it finishes."));
    return to_json(VOK_TRY(store.replace_key(found.id, key)));
  }
  if (method == "model_account_rename")
    return to_json(VOK_TRY(store.rename(param(params, "account"), param(params, "name"))));
  if (method == "model_account_reconnect") {
    const std::string id = param(params, "account");
    VOK_TRY(store.begin_reconnect(id));
    usage::forget_account(id);
    if (active(id) > 0)
      return std::unexpected(fail("This account is busy. Try again when its request finishes."));
    VOK_TRY(stop_processes(id));
    return to_json(VOK_TRY(store.find(id)));
  }
  // "model_account_remove"
  const std::string id = param(params, "account");
  const ModelAccount removing = VOK_TRY(store.begin_remove(id));
  if (active(id) > 0)
    return std::unexpected(
        fail("This account is finishing a request. Retry removal when it finishes."));
  VOK_TRY(stop_processes(id));
  VOK_TRY(logout(removing));
  VOK_TRY(store.finish_remove(id));
  usage::forget_account(id);
  return Value::object();
}

}  // namespace vok_model::accounts
