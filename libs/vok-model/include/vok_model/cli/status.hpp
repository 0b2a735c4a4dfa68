// The status check of a command-line agent: whether the program is installed and signed in,
// as one `CliStatus` record for the person (never a failure). The catalog asks it for the
// person's own sign-in and for each subscription model account; the codex model list
// (codex_models.hpp) gives the codex entry its choices.
//
// The program's own status command ("auth status", "login status") runs at most 20 seconds
// (then its whole group is killed); every outcome is a record whose detail says what
// happened. A check for an account holds a set-up lease on it, and is not run while the
// account is being removed or changed (the lease's refusal is the detail).
#pragma once

#include <chrono>

#include <optional>
#include <string>
#include <vector>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_models.hpp"  // the codex model list the catalog asks beside

namespace vok_model::cli {

struct CliStatus {
  Cli cli = Cli::Claude;
  bool installed = false;
  bool signed_in = false;
  std::string detail;
  std::optional<std::string> identity;
};

// The longest a status command may take.
inline constexpr std::chrono::seconds kStatusLimit{20};

// The program's own sign-in.
CliStatus status(Cli cli);
// The program in an account's private environment (its own sign-in without one).
CliStatus status_for(Cli cli, const std::optional<accounts::ModelAccount>& account);

// The check after an account's sign-in: status_for, and when signed in the codex
// account's e-mail (asked of its app server, at most 6 seconds) and the account marked
// active in the key source (a refusal there turns the record signed out).
CliStatus account_status(const accounts::ModelAccount& account, Cli cli);

}  // namespace vok_model::cli
