// The status check of a command-line agent: whether the program is installed and signed in,
// as one `CliStatus` record for the person (never a failure). The catalog asks it for the
// person's own sign-in and for each subscription model account; the codex model list
// (codex_models.hpp) gives the codex entry its choices.
//
// Until the command-line back ends are built, the check only locates the program: a missing
// program reads "not installed ({install command})", a present one "not set up in this
// build" (not signed in).
#pragma once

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

// The program's own sign-in.
CliStatus status(Cli cli);
// The program in an account's private environment (its own sign-in without one).
CliStatus status_for(Cli cli, const std::optional<accounts::ModelAccount>& account);

}  // namespace vok_model::cli
