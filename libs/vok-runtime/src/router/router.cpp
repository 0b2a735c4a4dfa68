// The model router: tiers from the environment, binding to a conversation, the labels the
// interface shows, and the versioned holder of the router in use.
#include "vok_runtime/router/router.hpp"

#include <fmt/format.h>

#include <mutex>

#include "vok_model/build_provider.hpp"
#include "vok_os/env.hpp"

namespace vok_runtime::router {

namespace {

constexpr std::string_view kDefaultProvider = "ollama";

// The conversation-bound form of `provider`, or the provider itself when it has none.
vok_model::Result<SharedProvider> bound(const SharedProvider& provider,
                                        std::string_view conversation_id) {
  // An empty pointer here means the provider has no conversation-bound form, while an error goes
  // straight to the caller.
  SharedProvider own = VOK_TRY(provider->for_conversation(conversation_id));
  return own ? own : provider;
}

}  // namespace

// Yields none when neither variable of the tier is set, which leaves the choice of a fallback to
// the caller.
Result<std::optional<SharedProvider>> tier_from(const vok_os::env::Vars& vars,
                                                std::string_view tier) {
  const auto provider = vars.get(fmt::format("VOK_PROVIDER_{}", tier));
  const auto model = vars.get(fmt::format("VOK_MODEL_{}", tier));
  if (!provider && !model) return std::optional<SharedProvider>();
  // A model set alone still makes a tier: with only VOK_MODEL_FAST=m set, the name falls through
  // VOK_PROVIDER to "ollama", which is built with m.
  const std::string name =
      provider ? *provider : vars.get("VOK_PROVIDER").value_or(std::string(kDefaultProvider));
  auto built = VOK_TRY(
      vok_model::build(name, model ? std::optional<std::string_view>(*model) : std::nullopt));
  return std::optional<SharedProvider>(std::move(built));
}

ModelRouter::ModelRouter(SharedProvider fast, SharedProvider strong)
    : fast_(std::move(fast)), strong_(std::move(strong)) {}

// Both tiers share one provider. Members initialise in declaration order, so fast_ has to be
// declared before strong_, or it would copy an already moved-from pointer.
ModelRouter::ModelRouter(SharedProvider single) : fast_(single), strong_(std::move(single)) {}

Result<ModelRouter> ModelRouter::from(const vok_os::env::Vars& vars) {
  // Built even when both tiers are configured, so an error here fails the whole router.
  SharedProvider fallback = VOK_TRY(vok_model::build_default(vars));
  auto fast = VOK_TRY(tier_from(vars, "FAST"));
  auto strong = VOK_TRY(tier_from(vars, "STRONG"));
  return ModelRouter(fast ? std::move(*fast) : fallback, strong ? std::move(*strong) : fallback);
}

Result<ModelRouter> ModelRouter::for_conversation(std::string_view conversation_id) const {
  SharedProvider fast = VOK_TRY(bound(fast_, conversation_id));
  // Binding once keeps one bound provider behind both tiers; a second call could return a
  // different object.
  if (single_tier()) return ModelRouter(std::move(fast));
  SharedProvider strong = VOK_TRY(bound(strong_, conversation_id));
  return ModelRouter(std::move(fast), std::move(strong));
}

std::string ModelRouter::label() const {
  if (single_tier()) return fast_->describe();
  return fmt::format("{} \u00b7 {}", fast_->describe(), strong_->describe());
}

std::string ModelRouter::describe() const {
  if (single_tier()) return fmt::format("{} (single tier)", fast_->describe());
  return fmt::format("fast={} \u00b7 strong={}", fast_->describe(), strong_->describe());
}

const SharedProvider& ModelRouter::tier(events::CallRole role) const {
  switch (role) {
    case events::CallRole::Reason:
    case events::CallRole::Synthesize:
    case events::CallRole::Critic:
      return strong_;
    // A role not listed above, including one added later, runs on the fast tier.
    default:
      return fast_;
  }
}

std::string ModelRouter::model_id(events::CallRole role) const {
  return tier(role)->model_id();
}

// Returns a copy, so a caller keeps its providers alive and unchanged across a later set().
ModelRouter CurrentModel::get() const {
  std::shared_lock lock(mutex_);
  return router_;
}

void CurrentModel::set(ModelRouter router) {
  // The old tiers are released outside the lock: a provider's destructor may take time.
  ModelRouter old = std::move(router);
  {
    std::unique_lock lock(mutex_);
    std::swap(old, router_);
    // Raised under the same lock as the swap, so no reader sees the new router with the old
    // number.
    ++version_;
  }
}

// Locks separately from get(), so a set() may fall between the two calls. Reading the version
// first gives a router at least as new as that number.
std::uint64_t CurrentModel::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

}  // namespace vok_runtime::router
