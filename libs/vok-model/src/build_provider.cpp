// Construction by name: the one place the model layer reads the environment, once per call,
// and the choice between model accounts, built-in providers and named endpoints.
#include "vok_model/build_provider.hpp"

#include <algorithm>

#include "vok_core/text/unicode.hpp"
#include "vok_model/accounts/account_provider.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"
#include "vok_os/env.hpp"

namespace vok_model {

namespace {

template <class P>
BoxedProvider box(P&& p) {
  // The decayed type lets both temporaries and named objects be boxed; a temporary is moved to the
  // heap and not copied.
  return std::make_unique<std::decay_t<P>>(std::forward<P>(p));
}

std::chrono::milliseconds mock_delay_from_env() {
  auto ms = vok_os::env::unsigned_var<std::uint64_t>("VOK_MOCK_DELAY_MS");
  if (!ms) return mock::kDefaultDelay;
  // Larger waits than a duration holds are not meaningful; cap instead of overflowing.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 50;
  // The cap is applied before the cast to a signed number. Without it, the largest unsigned
  // setting would become a delay of -1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMax)));
}

}  // namespace

// Base addresses and the image model stay optional here, and create_provider puts in the defaults
// for the provider it builds.
ProviderSettings ProviderSettings::from_env() {
  ProviderSettings s;
  s.http = resilience::HttpConfig::from_env();
  s.openai_base = vok_os::env::get("OPENAI_BASE_URL");
  s.anthropic_base = vok_os::env::get("ANTHROPIC_BASE_URL");
  s.ollama_base = vok_os::env::get("OLLAMA_HOST");
  s.image_model = vok_os::env::get("VOK_IMAGE_MODEL");
  // Unset, or not valid Unicode, is no script; an empty value is a path like any other, whose
  // read then fails naming it.
  s.mock_script = vok_os::env::get("VOK_MOCK_SCRIPT");
  s.mock_delay = mock_delay_from_env();
  // Only the exact value 1 turns the rules on; unset, "true" or "01" leave them off.
  s.mock_rules = vok_os::env::get("VOK_MOCK_RULES") == "1";
  return s;
}

// The order of the cases matters: an account key is recognised by its tilde first, then the
// built-in names, and named endpoints last. An endpoint that shares a built-in name is therefore
// not reached.
Result<BoxedProvider> create_provider(std::string_view provider,
                                      std::optional<std::string_view> model,
                                      const ProviderSettings& settings) {
  if (provider.find('~') != std::string_view::npos) {
    auto account = VOK_TRY(accounts::get(provider));
    // A failed lookup has already returned its own error, so this is an account that does not
    // exist.
    if (!account)
      return std::unexpected(ProviderError::missing_credential("Choose an account in Models."));
    return accounts::build(std::move(*account), std::string(model.value_or("")), settings);
  }
  if (provider == "mock") {
    // The model is ignored for this provider; what it needs is the script.
    if (!settings.mock_script)
      return std::unexpected(ProviderError::missing_credential("VOK_MOCK_SCRIPT"));
    return BoxedProvider(VOK_TRY(mock::MockProvider::create(
        {*settings.mock_script, settings.mock_delay, settings.mock_rules})));
  }
  // A missing model is passed on as an empty string, so no default is chosen here for the two CLI
  // providers.
  if (provider == "codex")
    return cli::make_provider(cli::Cli::Codex, std::string(model.value_or("")));
  if (provider == "claude")
    return cli::make_provider(cli::Cli::Claude, std::string(model.value_or("")));
  if (provider == "ollama") {
    // The defaults replace only a missing value. A model or base that is given but empty is used
    // as it is.
    return box(ollama::Ollama::create({
        .model = std::string(model.value_or("qwen3:4b-instruct")),
        .base = settings.ollama_base.value_or(std::string(ollama::kDefaultBase)),
        .http = settings.http,
    }));
  }
  if (provider == "openai") {
    auto key = keys::api_key("OPENAI_API_KEY");
    if (!key) return std::unexpected(ProviderError::missing_credential("OPENAI_API_KEY"));
    // Kept in a variable because the context window is looked up from the same name the provider
    // is given.
    const std::string name(model.value_or("gpt-4o-mini"));
    return box(openai::OpenAi::create({
        .base = settings.openai_base.value_or(std::string(openai::kDefaultBase)),
        .model = name,
        .key = std::move(*key),
        .http = settings.http,
        .window = openai::openai_window(name),
        .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
    }));
  }
  if (provider == "anthropic") {
    auto key = keys::api_key("ANTHROPIC_API_KEY");
    if (!key) return std::unexpected(ProviderError::missing_credential("ANTHROPIC_API_KEY"));
    return box(anthropic::Anthropic::create({
        .key = std::move(*key),
        .model = std::string(model.value_or("claude-sonnet-5-5")),
        .base = settings.anthropic_base.value_or(std::string(anthropic::kDefaultBase)),
        .http = settings.http,
    }));
  }
  if (provider == "opencode-go") {
    // There is no default model for this provider, so its absence is an error.
    if (!model)
      return std::unexpected(ProviderError::api("opencode-go", "choose an OpenCode Go model"));
    return box(VOK_TRY(opencode_go::OpenCodeGo::create({
        .model = std::string(*model),
        .http = settings.http,
        // Without an account the key is looked up for every call.
        .key = [] { return keys::api_key("OPENCODE_GO_API_KEY"); },
    })));
  }
  // The name matched no built-in provider, so it has to be a configured endpoint.
  auto endpoint = endpoints::endpoint(provider);
  if (!endpoint)
    return std::unexpected(ProviderError::api(
        std::string(provider),
        "unknown provider (use ollama|openai|anthropic|claude|codex|mock, or a named endpoint)"));
  // A model of white space alone counts as missing. The trimmed text serves only for this test,
  // and the model is passed on untrimmed.
  if (!model || vok_core::text::trim_white_space(*model).empty())
    return std::unexpected(ProviderError::api(
        endpoint->name, fmt::format("say which model: {}:<model>", endpoint->name)));
  auto key = endpoint->api_key();
  if (!key) return std::unexpected(ProviderError::missing_credential(endpoint->key_var()));
  // Named endpoints use the OpenAI client with their own base, name and window, so the window is
  // not looked up from the model name.
  return box(openai::OpenAi::create({
      .base = endpoint->base_url,
      .model = std::string(*model),
      .key = std::move(*key),
      .name = endpoint->name,
      .http = settings.http,
      .window = endpoint->context_window,
      .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
  }));
}

Result<SharedProvider> build(std::string_view provider, std::optional<std::string_view> model) {
  // Settings are read anew for each provider built, so a changed variable applies to the next one
  // and not to those already built.
  return create_provider(provider, model, ProviderSettings::from_env());
}

// Only the provider and model come from the given variables; build reads the other settings from
// the process environment.
Result<SharedProvider> build_default(const vok_os::env::Vars& vars) {
  const std::string provider = vars.get("VOK_PROVIDER").value_or("ollama");
  const auto model = vars.get("VOK_MODEL");
  // The view points into the local model string, which lives until the call returns. An unset
  // model stays unset, so the provider's own default applies.
  return build(provider, model ? std::optional<std::string_view>(*model) : std::nullopt);
}

Result<SharedProvider> build_default() {
  return build_default(vok_os::env::Vars::process());
}

}  // namespace vok_model
