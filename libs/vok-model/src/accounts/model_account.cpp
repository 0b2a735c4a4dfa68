#include "vok_model/accounts/model_account.hpp"

#include "vok_model/accounts/account_provider.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/key_source.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"
#include "env.hpp"

namespace vok_model::accounts {

namespace {

constexpr std::string_view kUnavailable =
    "This account is unavailable. Choose an account or reconnect it in Models.";

std::string_view provider_of(std::string_view id) { return id.substr(0, id.find('~')); }

// The account as the key source lists it now; the unavailable error when it is gone.
Result<void> still_exists(const ModelAccount& account) {
  auto found = VOK_TRY(get(account.id));
  if (!found) return std::unexpected(unavailable(account.id));
  return {};
}

}  // namespace

ProviderError unavailable(std::string_view account_id) {
  return ProviderError::api(std::string(provider_of(account_id)), std::string(kUnavailable));
}

std::string_view ModelAccount::provider() const { return provider_of(id); }

Result<std::string> ModelAccount::key() const {
  VOK_TRY(still_exists(*this));
  const auto source = keys::source();
  if (!source) return std::unexpected(unavailable(id));
  auto key = source->account_key(id);
  if (!key) return std::unexpected(unavailable(id));
  return std::move(*key);
}

Result<std::optional<ModelAccount>> get(std::string_view id) {
  const auto source = keys::source();
  if (!source) return std::optional<ModelAccount>{};
  auto list = VOK_TRY(source->accounts());
  for (auto& a : list)
    if (a.id == id) return std::optional<ModelAccount>(std::move(a));
  return std::optional<ModelAccount>{};
}

Result<BoxedProvider> build(const ModelAccount& account, std::string_view model) {
  VOK_TRY(still_exists(account));
  const std::string_view provider = account.provider();
  SharedProvider inner;
  if (provider == "claude" || provider == "codex") {
    inner = VOK_TRY(cli::CliModel::try_new(provider == "claude" ? cli::CliKind::Claude : cli::CliKind::Codex,
                                           std::string(model), account));
  } else if (provider == "openai") {
    const std::string key = VOK_TRY(account.key());
    auto a = openai::OpenAi::create(env::get("OPENAI_BASE_URL").value_or(std::string(openai::kDefaultBase)),
                                    std::string(model), key);
    a.pictures = true;
    a.window = openai::openai_window(a.model);
    inner = std::make_shared<openai::OpenAi>(std::move(a));
  } else if (provider == "anthropic") {
    const std::string key = VOK_TRY(account.key());
    auto a = anthropic::Anthropic::create(key, std::string(model));
    if (auto base = env::get("ANTHROPIC_BASE_URL")) a = std::move(a).on_base(std::move(*base));
    inner = std::make_shared<anthropic::Anthropic>(std::move(a));
  } else if (provider == "opencode-go") {
    auto p = VOK_TRY(opencode_go::OpenCodeGo::create(std::string(model)));
    inner = std::make_shared<opencode_go::OpenCodeGo>(std::move(p).with_account(account));
  } else if (auto endpoint = endpoints::endpoint(provider)) {
    const std::string key = VOK_TRY(account.key());
    auto a = openai::OpenAi::create(endpoint->base, std::string(model), key).named(endpoint->name);
    a.window = endpoint->window;
    inner = std::make_shared<openai::OpenAi>(std::move(a));
  } else {
    return std::unexpected(unavailable(account.id));
  }
  return BoxedProvider(std::make_unique<AccountProvider>(account, std::string(model), std::move(inner)));
}

}  // namespace vok_model::accounts
