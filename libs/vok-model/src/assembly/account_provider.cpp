// Account-bound providers: building one for an account, the request leases around every
// call, rebinding after the account changed, and the stand-in for an unusable choice.
#include "vok_model/accounts/account_provider.hpp"

#include "vok_model/accounts/lease.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_model/opencode_go/opencode_go.hpp"

namespace vok_model::accounts {

// Programs are split off first and come back without the `AccountProvider` wrapper, since they
// need no key. The others get an adapter chosen by provider name, wrapped so that each request
// takes a lease.
Result<BoxedProvider> build(ModelAccount account, std::string model,
                            const ProviderSettings& settings) {
  VOK_TRY(check(account));
  const std::string provider = account.provider;
  if (auto cli_kind = cli::cli_of(provider))
    return cli::make_provider(*cli_kind, std::move(model), std::move(account));
  // Read before the provider is chosen, so a missing key ends the build for all the branches
  // below, also for the one that does not use `k`.
  std::string k = VOK_TRY(key(account));
  SharedProvider inner;
  // The fixed names are tested before the endpoint table, so an endpoint of the same name cannot
  // take their place. `model` is copied in each branch because the wrapper at the end still needs
  // it.
  if (provider == "openai") {
    inner = std::make_shared<openai::OpenAi>(openai::OpenAi::create({
        .base = settings.openai_base.value_or(std::string(openai::kDefaultBase)),
        .model = model,
        .key = std::move(k),
        .http = settings.http,
        .window = openai::openai_window(model),
        .pictures = true,
        .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
    }));
  } else if (provider == "anthropic") {
    inner = std::make_shared<anthropic::Anthropic>(anthropic::Anthropic::create({
        .key = std::move(k),
        .model = model,
        .base = settings.anthropic_base.value_or(std::string(anthropic::kDefaultBase)),
        .http = settings.http,
    }));
  } else if (provider == "opencode-go") {
    // The adapter asks for the account's key itself on every call.
    auto go = VOK_TRY(opencode_go::OpenCodeGo::create({
        .model = model,
        .http = settings.http,
        .account = account,
    }));
    inner = std::make_shared<opencode_go::OpenCodeGo>(std::move(go));
  } else if (auto endpoint = endpoints::endpoint(provider)) {
    // Address, name and context window come from the endpoint, but the key is the account's own.
    inner = std::make_shared<openai::OpenAi>(openai::OpenAi::create({
        .base = endpoint->base_url,
        .model = model,
        .key = std::move(k),
        .name = endpoint->name,
        .http = settings.http,
        .window = endpoint->context_window,
        .image_model = settings.image_model.value_or(std::string(openai::kDefaultImageModel)),
    }));
  } else {
    // Reached when the provider is neither a program, a fixed name nor a known endpoint.
    return std::unexpected(unavailable(account.id));
  }
  // The wrapper keeps the account with its revision, the model and the settings, which is what
  // `for_conversation` needs to notice a change and build again.
  return BoxedProvider(std::make_unique<AccountProvider>(std::move(account), std::move(model),
                                                         std::move(inner), settings));
}

SharedProvider unavailable_selection(std::string selection, std::string model,
                                     std::string message) {
  return std::make_shared<UnavailableSelection>(std::move(selection), std::move(model),
                                                std::move(message));
}

// Compares the stored revision with the one this provider was built from. If both are 3, the
// existing adapter is bound to the conversation and wrapped again; if the store now says 4, a new
// provider is built from the current record and so reads the current key. A removed account or one
// that fails `check` gives an error instead.
Result<SharedProvider> AccountProvider::for_conversation(std::string_view id) const {
  auto now = VOK_TRY(get(account_.id));
  if (!now) return std::unexpected(unavailable(account_.id));
  VOK_TRY(check(*now));
  if (now->revision == account_.revision) {
    auto bound = VOK_TRY(inner_->for_conversation(id));
    // Null tells the caller that there is no separate provider for the conversation and this one
    // can go on serving it.
    if (!bound) return SharedProvider{};
    return SharedProvider(
        std::make_shared<AccountProvider>(account_, model_, std::move(bound), settings_));
  }
  SharedProvider built = VOK_TRY(build(std::move(*now), model_, settings_));
  auto bound = VOK_TRY(built->for_conversation(id));
  // Here null must not be passed on: the caller would keep this provider with its old revision, so
  // the newly built one is returned instead.
  return bound ? bound : built;
}

Result<Completion> AccountProvider::complete(std::string_view system,
                                             std::span<const Message> messages,
                                             std::span<const ToolDef> tools,
                                             const CancelToken& cancel) const {
  // The lease needs a name to last until the inner call has returned; a temporary would be
  // released at the end of this statement. If it cannot be acquired, the error is returned and the
  // adapter is not called.
  const Lease lease = VOK_TRY(Lease::acquire(account_));
  return inner_->complete(system, messages, tools, cancel);
}

Result<Completion> AccountProvider::complete_streaming(std::string_view system,
                                                       std::span<const Message> messages,
                                                       std::span<const ToolDef> tools,
                                                       const OnText& on_text,
                                                       const CancelToken& cancel) const {
  // Held for the whole stream, so the `on_text` calls made during it also run under the lease.
  const Lease lease = VOK_TRY(Lease::acquire(account_));
  return inner_->complete_streaming(system, messages, tools, on_text, cancel);
}

Result<std::optional<std::vector<WebHit>>> AccountProvider::web_search(
    std::string_view query, std::size_t limit, const CancelToken& cancel) const {
  // Searching uses the account as well, so it takes a lease like a completion does.
  const Lease lease = VOK_TRY(Lease::acquire(account_));
  return inner_->web_search(query, limit, cancel);
}

Result<std::optional<GeneratedImage>> AccountProvider::generate_image(
    std::string_view prompt, const CancelToken& cancel) const {
  const Lease lease = VOK_TRY(Lease::acquire(account_));
  return inner_->generate_image(prompt, cancel);
}

// Tries the selection again for each conversation, so a choice that has become usable since then
// works without being made anew. If it still cannot be built, the error of this attempt is
// returned, not `message_`.
Result<SharedProvider> UnavailableSelection::for_conversation(std::string_view id) const {
  SharedProvider built = VOK_TRY(vok_model::build(selection_, model_));
  auto bound = VOK_TRY(built->for_conversation(id));
  return bound ? bound : built;
}

// Sends nothing: the stored message is the answer, reported under the selection's provider.
Result<Completion> UnavailableSelection::complete(std::string_view, std::span<const Message>,
                                                  std::span<const ToolDef>,
                                                  const CancelToken&) const {
  return std::unexpected(ProviderError::api(std::string(provider(selection_)), message_));
}

// Fails the same way as `complete`, without ever calling the text callback.
Result<Completion> UnavailableSelection::complete_streaming(std::string_view,
                                                            std::span<const Message>,
                                                            std::span<const ToolDef>, const OnText&,
                                                            const CancelToken&) const {
  return std::unexpected(ProviderError::api(std::string(provider(selection_)), message_));
}

}  // namespace vok_model::accounts
