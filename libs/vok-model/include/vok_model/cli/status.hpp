// The status check of a command-line agent: whether the program is installed and signed in,
// as one `CliStatus` record for the person (never a failure). The catalog asks it for the
// person's own sign-in and for each subscription model account; the codex model list
// gives the codex entry its choices.
//
// Until the command-line back ends are built, the check only locates the program: a missing
// program reads "not installed ({install command})", a present one "not set up in this
// build" (not signed in), and the codex model list is none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/cli/cli.hpp"

namespace vok_model::cli {

struct CliStatus {
  Cli cli = Cli::Claude;
  bool installed = false;
  bool signed_in = false;
  std::string detail;
  std::optional<std::string> identity;
};

// The program's own sign-in.
CliStatus status(Cli cli);
// The program in an account's private environment (its own sign-in without one).
CliStatus status_for(Cli cli, const std::optional<accounts::ModelAccount>& account);

// The codex model list with efforts, for the own sign-in or an account; none when it
// cannot be had.
std::optional<std::vector<catalog::ModelOption>> codex_models();
std::optional<std::vector<catalog::ModelOption>> codex_models_for(
    const accounts::ModelAccount& account);

}  // namespace vok_model::cli
