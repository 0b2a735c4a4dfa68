// CliModel: the locally installed claude and codex command-line agents as model back
// ends. Only construction exists so far; until the command-line back ends are built,
// create reports that the program cannot serve as a model here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/session_backend.hpp"

namespace vok_model::cli {

class CliModel {
 public:
  // The provider that drives the program for a model (which may be empty and may carry a
  // reasoning-effort choice), optionally bound to an account.
  static Result<BoxedProvider> create(Cli kind, std::string model,
                                      std::optional<accounts::ModelAccount> account = std::nullopt);
};

// The session-keeping back end of a command-line agent for a provider name ("claude",
// "codex", or one of their model accounts) and a model name; nullptr for every other
// provider. Nothing is served until the command-line back ends are built.
std::shared_ptr<const session::SessionBackend> session_backend(std::string_view provider,
                                                               std::string_view model);

}  // namespace vok_model::cli
