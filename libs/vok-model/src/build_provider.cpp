#include "vok_model/build_provider.hpp"

#include "env.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"

namespace vok_model {

namespace {

template <class P>
BoxedProvider box(P&& p) {
  return std::make_unique<std::decay_t<P>>(std::forward<P>(p));
}

}  // namespace

Result<BoxedProvider> build_box(std::string_view provider, std::optional<std::string_view> model) {
  if (provider.find('~') != std::string_view::npos) {
    auto account = VOK_TRY(accounts::get(provider));
    if (!account) return std::unexpected(ProviderError::missing_credential("Choose an account in Models."));
    return accounts::build(*account, model.value_or(""));
  }
  if (provider == "mock") {
    auto path = env::get("VOK_MOCK_SCRIPT");
    if (!path) return std::unexpected(ProviderError::missing_credential("VOK_MOCK_SCRIPT"));
    return BoxedProvider(VOK_TRY(mock::MockProvider::from_script_file(*path)));
  }
  if (provider == "codex") return cli::CliModel::try_new(cli::CliKind::Codex, std::string(model.value_or("")));
  if (provider == "claude") return cli::CliModel::try_new(cli::CliKind::Claude, std::string(model.value_or("")));
  if (provider == "ollama") return box(ollama::Ollama::create(std::string(model.value_or("qwen3:4b-instruct"))));
  if (provider == "openai")
    return box(VOK_TRY(openai::OpenAi::from_env(std::string(model.value_or("gpt-4o-mini")))));
  if (provider == "anthropic")
    return box(VOK_TRY(anthropic::Anthropic::from_env(std::string(model.value_or("claude-sonnet-5-5")))));
  if (provider == "opencode-go") {
    if (!model) return std::unexpected(ProviderError::api("opencode-go", "choose an OpenCode Go model"));
    return box(VOK_TRY(opencode_go::OpenCodeGo::create(std::string(*model))));
  }
  auto endpoint = endpoints::endpoint(provider);
  if (!endpoint)
    return std::unexpected(ProviderError::api(
        std::string(provider),
        "unknown provider (use ollama|openai|anthropic|claude|codex|mock, or a named endpoint)"));
  if (!model || vok_core::text::trim_white_space(*model).empty())
    return std::unexpected(
        ProviderError::api(endpoint->name, fmt::format("say which model: {}:<model>", endpoint->name)));
  auto key = endpoint->api_key();
  if (!key) return std::unexpected(ProviderError::missing_credential(endpoint->key_var()));
  return box(openai::OpenAi::create(endpoint->base, std::string(*model), std::move(*key)).named(endpoint->name));
}

Result<SharedProvider> build(std::string_view provider, std::optional<std::string_view> model) {
  auto boxed = VOK_TRY(build_box(provider, model));
  return SharedProvider(std::move(boxed));
}

Result<SharedProvider> from_env_arc() {
  const std::string provider = env::get("VOK_PROVIDER").value_or("ollama");
  const auto model = env::get("VOK_MODEL");
  auto boxed = VOK_TRY(build_box(provider, model ? std::optional<std::string_view>(*model) : std::nullopt));
  return SharedProvider(std::move(boxed));
}

}  // namespace vok_model
