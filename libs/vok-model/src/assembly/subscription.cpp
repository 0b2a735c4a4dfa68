// Subscription entries of the catalog.
#include "vok_model/catalog/subscription.hpp"

#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_model/cli/status.hpp"

namespace vok_model::catalog {

namespace {

// A program that lists its models gives each model's efforts there; the others take every
// effort name for every model.
std::vector<ModelOption> builtin_options(cli::Cli cli) {
  const cli::ProgramFacts& facts = cli::program_of(cli).facts();
  std::vector<std::string> efforts;
  // With no list of its own, the program's effort names are copied into every option; otherwise
  // this list stays empty and the options leave here without efforts.
  if (!facts.lists_models) efforts.assign(facts.efforts.begin(), facts.efforts.end());
  std::vector<ModelOption> out;
  for (const std::string_view id : facts.builtin_models)
    out.push_back({std::string(id), cli::model_label(cli, id), efforts, {}});
  return out;
}

}  // namespace

Backend subscription(const cli::CliStatus& status,
                     std::optional<std::vector<ModelOption>> options) {
  const cli::Program& program = cli::program_of(status.cli);
  Backend b;
  b.provider = std::string(program.facts().name);
  b.label = std::string(program.facts().subscription);
  b.identity = status.identity;
  b.kind = BackendKind::Subscription;
  b.detail = status.detail;
  // Only the first missing step is reported: a program that is neither installed nor signed in
  // gets "install", and "sign_in" shows once it is installed.
  b.ready = status.installed && status.signed_in;
  if (!status.installed) {
    b.fix = std::string(cli::install_command(status.cli));
    b.step = "install";
  } else if (!status.signed_in) {
    b.fix = std::string(program.facts().sign_in_hint);
    b.step = "sign_in";
  }
  // A given but empty list still counts as given and leaves the backend without models; only
  // nullopt falls back to the built-in ones.
  b.model_options = options ? std::move(*options) : builtin_options(status.cli);
  // The plain ids are derived from the options just set, so both lists hold the same models in the
  // same order.
  for (const auto& o : b.model_options) b.models.push_back(o.id);
  return b;
}

}  // namespace vok_model::catalog
