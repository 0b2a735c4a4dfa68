// Providers bound to a model account.
//
// `AccountProvider` wraps the HTTP adapter made for an API-key account (OpenAI, Anthropic,
// OpenCode Go or a named endpoint). Every request holds a request lease on the account copy
// (`Lease::acquire`) for as long as the inner call runs, so the account counts as in use and
// a call on a stale copy (the store raised the revision, the account is no longer active or
// is gone) is refused before anything reaches the vendor. It names itself by the account
// ("{id} {model}", "{id}:{model}") and reports the copy's revision; bound to a conversation
// after the account changed, it builds a fresh provider from the current record.
//
// `UnavailableSelection` stands in for a model choice naming an account when no provider
// can be built for it: every request fails with the build's message, and binding it to a
// conversation tries the build again, so a reconnected account works without choosing
// again.
#pragma once

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/provider_settings.hpp"

namespace vok_model::accounts {

class AccountProvider final : public Provider {
 public:
  AccountProvider(ModelAccount account, std::string model, SharedProvider inner,
                  ProviderSettings settings)
      : account_(std::move(account)),
        model_(std::move(model)),
        inner_(std::move(inner)),
        settings_(std::move(settings)) {}

  const ModelAccount& account() const { return account_; }
  const Provider& inner() const { return *inner_; }

  bool host_controls_tools() const override { return inner_->host_controls_tools(); }
  Result<SharedProvider> for_conversation(std::string_view id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;
  bool generates_images() const override { return inner_->generates_images(); }
  Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                       const CancelToken& cancel) const override;
  bool reads_pictures() const override { return inner_->reads_pictures(); }
  std::optional<std::uint32_t> context_window() const override { return inner_->context_window(); }
  bool caches_system_prompt_whole() const override { return inner_->caches_system_prompt_whole(); }
  std::string describe() const override { return account_.id + " " + model_; }
  std::string model_id() const override { return account_.id + ":" + model_; }
  std::uint64_t connection_revision() const override { return account_.revision; }

 private:
  ModelAccount account_;
  std::string model_;
  SharedProvider inner_;
  ProviderSettings settings_;
};

class UnavailableSelection final : public Provider {
 public:
  UnavailableSelection(std::string selection, std::string model, std::string message)
      : selection_(std::move(selection)), model_(std::move(model)), message_(std::move(message)) {}

  bool host_controls_tools() const override { return false; }
  Result<SharedProvider> for_conversation(std::string_view id) const override;
  Result<Completion> complete(std::string_view, std::span<const Message>, std::span<const ToolDef>,
                              const CancelToken&) const override;
  Result<Completion> complete_streaming(std::string_view, std::span<const Message>,
                                        std::span<const ToolDef>, const OnText&,
                                        const CancelToken&) const override;
  std::string describe() const override { return selection_ + " " + model_; }
  std::string model_id() const override { return selection_ + ":" + model_; }

 private:
  std::string selection_;
  std::string model_;
  std::string message_;
};

// The provider that serves `model` through `account`: the command-line model itself for
// "claude" and "codex" accounts, else the adapter of the provider (or the named endpoint of
// that name) with the account's key, wrapped in an AccountProvider. Fails when the account
// does not pass `check`, has no key, or names no provider.
Result<BoxedProvider> build(ModelAccount account, std::string model,
                            const ProviderSettings& settings);

// The stand-in for an account choice that could not be built.
SharedProvider unavailable_selection(std::string selection, std::string model, std::string message);

}  // namespace vok_model::accounts
