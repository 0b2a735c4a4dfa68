// Subscription entries of the catalog.
#include "vok_model/catalog/subscription.hpp"

namespace vok_model::catalog {

namespace {

// Turns the status of a command-line tool into a catalog entry. The entry is ready when the tool
// is installed and signed in; otherwise it names the one step to take next and its command. Models
// come from the caller's options or, failing those, from the built-in list here, and the plain id
// list is derived from them in the same order.
std::vector<ModelOption> builtin_options(cli::Cli c) {
  std::vector<ModelOption> out;
  if (c == cli::Cli::Claude) {
    for (const char* id : {"sonnet", "opus", "fable"})
      out.push_back({id, cli::model_label(c, id), {"low", "medium", "high", "xhigh", "max"}, {}});
  } else {
    out.push_back({"default", cli::model_label(c, "default"), {}, {}});
  }
  return out;
}

}  // namespace

Backend subscription(const cli::CliStatus& status,
                     std::optional<std::vector<ModelOption>> options) {
  const bool claude = status.cli == cli::Cli::Claude;
  Backend b;
  b.provider = std::string(cli::provider_name(status.cli));
  b.label = claude ? "Claude subscription" : "ChatGPT subscription (Codex)";
  b.identity = status.identity;
  b.kind = BackendKind::Subscription;
  b.detail = status.detail;
  b.ready = status.installed && status.signed_in;
  // Installing comes first: a tool neither installed nor signed in gets "install" only.
  if (!status.installed) {
    b.fix = std::string(cli::install_command(status.cli));
    b.step = "install";
  } else if (!status.signed_in) {
    b.fix = claude ? "claude auth login" : "codex login";
    b.step = "sign_in";
  }
  // An empty list that was passed in counts as given and is not replaced by the built-in one.
  b.model_options = options ? std::move(*options) : builtin_options(status.cli);
  for (const auto& o : b.model_options) b.models.push_back(o.id);
  return b;
}

}  // namespace vok_model::catalog
