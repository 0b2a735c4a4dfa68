// vok_runtime::router: the two model tiers of a turn and the process-wide holder of the
// ones in use.
//
// A ModelRouter holds a fast tier (for the calls that classify, plan, summarize, select and
// extract) and a strong tier (reason, synthesize, critic); both may be one provider object,
// as they are when no tier is configured. Whether the tiers are "the same" is always the
// identity of the shared provider, never equal names.
//
// CurrentModel is the router in use with a version that `set` raises, so a long-lived
// reader notices a switch by comparing versions. Readers get their own copy of the router
// and call the providers outside the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vok_model/provider.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_runtime::router {

using vok_model::SharedProvider;

// The provider of one tier named by the environment: VOK_PROVIDER_<tier> and
// VOK_MODEL_<tier> (tier "FAST" or "STRONG"). None when both are unset; otherwise the
// provider named by the tier's variable, else VOK_PROVIDER, else "ollama", with the tier's
// model when set. A variable that is not valid UTF-8 counts as unset; an empty one is set.
// A provider that cannot be built is the Provider error, the model layer's error kept whole.
Result<std::optional<SharedProvider>> tier_from(const vok_os::env::Vars& vars,
                                                std::string_view tier);

class ModelRouter {
 public:
  ModelRouter(SharedProvider fast, SharedProvider strong);
  // Both tiers are this one provider.
  explicit ModelRouter(SharedProvider single);

  // The default provider of the environment (VOK_PROVIDER, else "ollama", with VOK_MODEL)
  // for both tiers, each tier replaced by its own provider when the environment configures
  // one. Any provider that cannot be built fails the whole router; a configured tier never
  // falls back to the default.
  static Result<ModelRouter> from(const vok_os::env::Vars& vars);

  // The router bound to a conversation: each tier's conversation-bound provider, or the tier
  // itself when it keeps no per-conversation state. One provider serving both tiers is asked
  // once and serves both again.
  Result<ModelRouter> for_conversation(std::string_view conversation_id) const;

  // The provider's description for a single tier, else "<fast> · <strong>".
  std::string label() const;
  // "<provider> (single tier)", else "fast=<fast> · strong=<strong>".
  std::string describe() const;
  // The model id of the role's tier.
  std::string model_id(events::CallRole role) const;
  // The provider that serves the role: strong for reason, synthesize and critic.
  const SharedProvider& tier(events::CallRole role) const;

  const SharedProvider& fast() const { return fast_; }
  const SharedProvider& strong() const { return strong_; }
  bool single_tier() const { return fast_ == strong_; }

 private:
  SharedProvider fast_;
  SharedProvider strong_;
};

// The router in use, shared by the facade, the chat layer and the orchestrator's lanes.
class CurrentModel {
 public:
  explicit CurrentModel(ModelRouter router) : router_(std::move(router)) {}

  // A copy of the router held.
  ModelRouter get() const;
  // Replaces the router and raises the version by one.
  void set(ModelRouter router);
  std::uint64_t version() const;

 private:
  mutable std::shared_mutex mutex_;
  ModelRouter router_;
  std::uint64_t version_ = 0;
};

}  // namespace vok_runtime::router
