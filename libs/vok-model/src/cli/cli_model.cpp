// The command-line model back ends; until they are built, construction answers that the
// program cannot serve as a model here.
#include "vok_model/cli/cli_model.hpp"

namespace vok_model::cli {

Result<BoxedProvider> CliModel::create(Cli kind, std::string,
                                       std::optional<accounts::ModelAccount>) {
  const char* name = kind == Cli::Claude ? "claude" : "codex";
  return std::unexpected(
      ProviderError::api(name, "the command-line model back end is not available in this build"));
}

std::shared_ptr<const session::SessionBackend> session_backend(std::string_view, std::string_view) {
  return nullptr;
}

}  // namespace vok_model::cli
