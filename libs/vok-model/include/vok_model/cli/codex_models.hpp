// The models the codex program offers, each with its reasoning-effort levels, for its own
// sign-in and for each codex model account; and the split of a model selection
// ("model@effort") into a model and an effort that the program (and, for codex, the model)
// accepts.
//
// Every successful listing is remembered process-wide: the own sign-in's models in one
// table, each account's under its catalog key ("{id}:{revision}") in another. A split
// never refreshes them; with nothing remembered yet it runs one listing (at most 6 seconds)
// on a thread of its own and waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/provider.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_model::cli {

// The time an exchange started only to list models may take.
inline constexpr std::chrono::seconds kListingLimit{6};

// The codex models of the own sign-in; none when they cannot be had.
std::optional<std::vector<catalog::ModelOption>> codex_models();
// Of an account (the own sign-in without one).
std::optional<std::vector<catalog::ModelOption>> codex_models_for(
    const std::optional<accounts::ModelAccount>& account);
// The listing with a given program and time limit (an account's under a lease).
std::optional<std::vector<catalog::ModelOption>> codex_models_from_for(
    const std::filesystem::path& program, const std::optional<accounts::ModelAccount>& account,
    std::chrono::milliseconds limit);

// Reads the codex usage windows afresh (for an account, or the own sign-in without one)
// over an app server started only for that, at most 6 seconds; they are recorded where
// usage::usage_of finds them. Fails when no fresh report with windows arrived. Once `cancel`
// fires the exchange ends and nothing more is recorded.
Result<void> refresh_codex_usage(
    const std::optional<accounts::ModelAccount>& account,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// Replaces the remembered models of the own sign-in.
void remember_codex_models(const std::vector<catalog::ModelOption>& models);
// "{id}:{revision}".
std::string catalog_key(const accounts::ModelAccount& account);
// Lists the own sign-in's models on a thread of its own and waits: true when that worked.
bool load_codex_catalog();

// A selection split into the model and its effort.
struct EffortSplit {
  std::string model;
  std::optional<std::string> effort;
  friend bool operator==(const EffortSplit&, const EffortSplit&) = default;
};
// "model" or "model@effort" (split at the last "@", blanks around the whole removed): the
// effort must be one of the program's names and, for codex, advertised for the model.
Result<EffortSplit> split_effort_for(Cli cli, std::string_view selection,
                                     const std::optional<accounts::ModelAccount>& account);
// Only the first part of that: the effort must be one of the program's names (no listing).
Result<EffortSplit> split_effort_names(Cli cli, std::string_view selection);
// The program's effort names, in the order messages show them.
std::span<const std::string_view> effort_names(Cli cli);

}  // namespace vok_model::cli
