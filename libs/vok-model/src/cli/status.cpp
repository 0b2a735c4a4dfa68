// The status check as far as this build has it: locating the program.
#include "vok_model/cli/status.hpp"

#include <fmt/format.h>

namespace vok_model::cli {

CliStatus status(Cli cli) {
  return status_for(cli, std::nullopt);
}

CliStatus status_for(Cli cli, const std::optional<accounts::ModelAccount>& account) {
  CliStatus s{.cli = cli};
  if (account && account->provider != provider_name(cli)) {
    s.detail = "This account belongs to another provider.";
    return s;
  }
  if (!locate(cli)) {
    s.detail = fmt::format("not installed ({})", install_command(cli));
    return s;
  }
  s.installed = true;
  s.detail = "not set up in this build";
  return s;
}

}  // namespace vok_model::cli
