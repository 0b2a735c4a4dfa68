// Model accounts: looking one up in the key source, its key, and the provider built for
// it, wrapped so that it identifies itself by the account.
#include "vok_model/accounts/model_account.hpp"

#include "vok_connect/keys/key_source.hpp"
#include "vok_model/accounts/account_provider.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"

namespace vok_model::accounts {

namespace {

constexpr std::string_view kUnavailable =
    "This account is unavailable. Choose an account or reconnect it in Models.";

std::string_view provider_of(std::string_view id) {
  return id.substr(0, id.find('~'));
}

// The account as the key source lists it now; the unavailable error when it is gone.
Result<void> still_exists(const ModelAccount& account, const vok_connect::keys::KeySource* keys) {
  auto found = VOK_TRY(get(account.id, keys));
  if (!found) return std::unexpected(unavailable(account.id));
  return {};
}

}  // namespace

ProviderError unavailable(std::string_view account_id) {
  return ProviderError::api(std::string(provider_of(account_id)), std::string(kUnavailable));
}

std::string_view ModelAccount::provider() const {
  return provider_of(id);
}

Result<std::string> ModelAccount::key(const vok_connect::keys::KeySource* keys) const {
  VOK_TRY(still_exists(*this, keys));
  if (!keys) return std::unexpected(unavailable(id));
  auto key = keys->account_key(id);
  if (!key) return std::unexpected(unavailable(id));
  return std::move(*key);
}

Result<std::optional<ModelAccount>> get(std::string_view id,
                                        const vok_connect::keys::KeySource* keys) {
  if (!keys) return std::optional<ModelAccount>{};
  auto ids = keys->account_ids();
  if (!ids)
    return std::unexpected(ProviderError::api(std::string(provider_of(id)), ids.error().message()));
  for (auto& listed : *ids)
    if (listed == id) return std::optional<ModelAccount>(ModelAccount{std::move(listed)});
  return std::optional<ModelAccount>{};
}

Result<BoxedProvider> build(const ModelAccount& account, std::string_view model,
                            const ProviderSettings& settings) {
  const vok_connect::keys::KeySource* keys = settings.keys.get();
  VOK_TRY(still_exists(account, keys));
  const std::string_view provider = account.provider();
  SharedProvider inner;
  if (provider == "claude" || provider == "codex") {
    inner = VOK_TRY(
        cli::CliModel::create(provider == "claude" ? cli::CliKind::Claude : cli::CliKind::Codex,
                              std::string(model), account));
  } else if (provider == "openai") {
    std::string key = VOK_TRY(account.key(keys));
    inner = std::make_shared<openai::OpenAi>(openai::OpenAi::create({
        .base = settings.openai_base.value_or(std::string(openai::kDefaultBase)),
        .model = std::string(model),
        .key = std::move(key),
        .http = settings.http,
        .window = openai::openai_window(model),
        .pictures = true,
        .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
    }));
  } else if (provider == "anthropic") {
    std::string key = VOK_TRY(account.key(keys));
    inner = std::make_shared<anthropic::Anthropic>(anthropic::Anthropic::create({
        .key = std::move(key),
        .model = std::string(model),
        .base = settings.anthropic_base.value_or(std::string(anthropic::kDefaultBase)),
        .http = settings.http,
    }));
  } else if (provider == "opencode-go") {
    auto go = VOK_TRY(opencode_go::OpenCodeGo::create({
        .model = std::string(model),
        .http = settings.http,
        .account = account,
        .keys = settings.keys,
    }));
    inner = std::make_shared<opencode_go::OpenCodeGo>(std::move(go));
  } else if (auto endpoint = endpoints::endpoint(provider)) {
    std::string key = VOK_TRY(account.key(keys));
    inner = std::make_shared<openai::OpenAi>(openai::OpenAi::create({
        .base = endpoint->base,
        .model = std::string(model),
        .key = std::move(key),
        .name = endpoint->name,
        .http = settings.http,
        .window = endpoint->window,
        .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
    }));
  } else {
    return std::unexpected(unavailable(account.id));
  }
  return BoxedProvider(
      std::make_unique<AccountProvider>(account, std::string(model), std::move(inner)));
}

}  // namespace vok_model::accounts
