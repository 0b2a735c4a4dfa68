// Model accounts as the model layer sees them: the record (kept by the connections'
// model-account store, reached through the process-wide key source), lookup of the current
// records, the rule that decides whether a held copy may still be used, the account's key
// and private folder, and the environment of a child process that acts for the account.
//
// An account is named in a model choice by its id: the provider, "~" and a UUID. Every
// lookup asks the key source again; nothing is cached here. Every refusal is the
// `unavailable` error of the id: "{provider} error: This account is unavailable. Choose an
// account or reconnect it in Models."
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_model/provider.hpp"

namespace vok_os::process {
class Command;
}

namespace vok_model::usage {
struct SubscriptionUsage;
}

namespace vok_model::accounts {

using vok_connect::model_accounts::AccountState;
using vok_connect::model_accounts::ModelAccount;

// The accounts that are not removed, in the store's order; empty without a key source. A
// store failure is an Api error of the provider "accounts".
Result<std::vector<ModelAccount>> list();
// The first listed account with exactly this id.
Result<std::optional<ModelAccount>> get(std::string_view id);
// The text before its first "~", or the whole text.
std::string_view provider(std::string_view text);
// The Api error of `provider(text)` with the unavailable message.
ProviderError unavailable(std::string_view text);

// Whether this copy may still be used for requests: the current record exists, has the same
// revision and provider, and is active.
Result<void> check(const ModelAccount& account);
// The account's key (after `check`).
Result<std::string> key(const ModelAccount& account);
// The account's private folder (after `check`).
Result<std::filesystem::path> directory(const ModelAccount& account);
// Makes `command` act for the account in `dir`: for "claude" the Anthropic keys, tokens and
// alternative back ends are removed from its environment and CLAUDE_CONFIG_DIR is set; for
// "codex" the OpenAI keys, tokens and base address, and CODEX_HOME is set. Any other
// provider: unavailable, the command unchanged.
Result<void> configure(vok_os::process::Command& command, const ModelAccount& account,
                       const std::filesystem::path& dir);
// `configure` with the account's folder, for set-up and status work: the current record must
// have the same revision and provider and must not be removing.
Result<void> setup_command(vok_os::process::Command& command, const ModelAccount& account);
// `setup_command` for a sign-in, then the marker ".vok-setup-unused" is deleted from the
// folder (already gone is fine).
Result<void> login_command(vok_os::process::Command& command, const ModelAccount& account);

// Records a usage reading of the account's program: its "account" becomes the account's id
// and it is shown only while the account passes `check`; nothing is kept when it does not
// pass now.
void record_usage(const ModelAccount& account, usage::SubscriptionUsage usage);

}  // namespace vok_model::accounts
