// A command-line model as a Provider: stateless turns, web search, its description, and a
// fresh provider once its bound account was reconnected.
#include "vok_model/build_provider.hpp"
#include "vok_model/cli/cli_model.hpp"

namespace vok_model::cli {

namespace {

// Adds no state of its own: the shared `CliModel` does the work and answers the questions about
// the model. Only `for_conversation` decides something here, namely whether the bound account has
// moved on.
class CliProvider final : public Provider {
 public:
  explicit CliProvider(std::shared_ptr<CliModel> model) : model_(std::move(model)) {}

  bool host_controls_tools() const override { return model_->host_controls_tools(); }

  // Null means that this provider can be kept, which is the answer without a bound account or with
  // an unchanged revision. Bound at revision 2 and stored at 2 gives null; stored at 3 gives a
  // fresh provider. A removed account, or one that fails the check, is an error.
  Result<SharedProvider> for_conversation(std::string_view) const override {
    const auto& bound = model_->record().account;
    if (!bound) return SharedProvider();
    const std::string provider(provider_name(model_->record().kind()));
    auto found = VOK_TRY(accounts::get(bound->id));
    if (!found)
      return std::unexpected(
          ProviderError::api(provider, "This account was removed. Choose an account in Models."));
    VOK_TRY(accounts::check(*found));
    if (found->revision == bound->revision) return SharedProvider();
    // The record holds model and effort apart, so they are joined again for the new provider:
    // model "m" with effort "high" becomes "m@high". Without this the effort would be lost on a
    // reconnect.
    std::string model = model_->record().model;
    if (model_->record().effort) model += "@" + *model_->record().effort;
    // This class keeps no settings, so they are read from the environment again.
    auto fresh = VOK_TRY(create_provider(bound->id, model, ProviderSettings::from_env()));
    return SharedProvider(std::move(fresh));
  }

  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override {
    // The null stands for the text callback: the same run serves both forms, and
    // `complete_streaming` differs only in passing one.
    return run_stateless(*model_, system, messages, tools, nullptr, cancel);
  }

  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override {
    return run_stateless(*model_, system, messages, tools, &on_text, cancel);
  }

  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override {
    return model_->web_search(query, limit, cancel);
  }

  bool reads_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return model_->context_window(); }
  bool caches_system_prompt_whole() const override { return model_->caches_system_prompt_whole(); }
  std::string describe() const override { return model_->label(); }
  std::string model_id() const override { return model_->record().model_id(); }
  std::uint64_t connection_revision() const override { return model_->account_revision(); }

 private:
  std::shared_ptr<CliModel> model_;
};

}  // namespace

// With an account the model is bound to it, which later lets `for_conversation` notice a new
// revision; without one it stays unbound. An error from either way is returned before a provider
// exists.
Result<BoxedProvider> make_provider(Cli kind, std::string model,
                                    std::optional<accounts::ModelAccount> account) {
  auto made = account ? VOK_TRY(model_for_account(kind, model, std::move(*account)))
                      : VOK_TRY(try_model(kind, model));
  return BoxedProvider(std::make_unique<CliProvider>(std::move(made)));
}

}  // namespace vok_model::cli
