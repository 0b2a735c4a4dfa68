// The model lanes; see models.hpp.
#include "vok_orchestrate/models/models.hpp"

#include <algorithm>
#include <utility>

#include "vok_model/accounts/model_account.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/capacity/limited.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::models {

namespace {

constexpr std::string_view kModelsTarget = "vok_orchestrate::models";

std::string lane_conversation(std::string_view lane) {
  // Lane "p1/bob" becomes conversation "agent/p1/bob".
  return "agent/" + std::string(lane);
}

// A tier's description as a spec: its first blank turned into ":".
std::string described_spec(const vok_model::Provider& provider) {
  std::string text = provider.describe();
  // Only the first blank is replaced: "prov m1 x" becomes "prov:m1 x". Text without a blank is
  // returned unchanged.
  if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = ':';
  return text;
}

// A router's error as the orchestrator's: a provider's failure keeps its kind.
OrchError router_error(vok_runtime::AgentError error) {
  if (const auto* provider = error.get<vok_runtime::AgentError::Provider>())
    return OrchError(provider->error);
  return OrchError(std::move(error));
}

// A provider bound to the lane's conversation, or the provider itself when it serves all.
Result<vok_model::SharedProvider> bound_to(vok_model::SharedProvider provider,
                                           std::string_view lane) {
  vok_model::SharedProvider bound = VOK_TRY(provider->for_conversation(lane_conversation(lane)));
  return bound ? bound : provider;
}

}  // namespace

std::string account_of(std::string_view spec) {
  // Cuts at the first colon or blank, so "prov:m1@high" gives "prov". With neither present the
  // whole spec is the account.
  return std::string(spec.substr(0, spec.find_first_of(": ")));
}

// ---- construction ----

Models::Models(std::optional<std::string> default_spec,
               vok_model::session::SubscriptionRuntime runtime,
               std::map<std::string, vok_model::SharedProvider, std::less<>> fixed,
               std::map<std::string, vok_model::capacity::Capacity, std::less<>> capacities,
               std::shared_ptr<vok_runtime::router::CurrentModel> current)
    : default_(std::move(default_spec)),
      runtime_(std::move(runtime)),
      fixed_(std::move(fixed)),
      capacities_(std::move(capacities)),
      current_(std::move(current)) {}

// Callable on an rvalue only, because the builder's fields are moved out; a builder is spent after
// one call.
std::shared_ptr<Models> ModelsBuilder::build() && {
  std::optional<vok_model::session::SubscriptionRuntime> made = std::move(runtime);
  if (made) {
    // A runtime handed in may already be running, so a capacity it refuses is logged and the build
    // goes on. Accounts it does not manage are passed over here; their capacities take effect
    // through `capacity_of`.
    for (const auto& [account, capacity] : capacities)
      if (made->manages(account) && !made->set_capacity(account, capacity))
        vok_os::log::warn(kModelsTarget,
                          "the account is already in use; its capacity stays as it was",
                          {{"account", account}});
  } else {
    // The builder's policy and ledger apply only to a runtime made here, not to one handed in. The
    // capacities are copied in now and moved into the `Models` object afterwards.
    auto runtime_builder = vok_model::session::SubscriptionRuntime::builder();
    if (policy) runtime_builder.policy(*policy);
    if (ledger) runtime_builder.ledger(ledger);
    for (const auto& [account, capacity] : capacities) runtime_builder.capacity(account, capacity);
    made.emplace(runtime_builder.build());
  }
  return std::shared_ptr<Models>(new Models(std::move(default_spec), std::move(*made),
                                            std::move(fixed), std::move(capacities),
                                            std::move(current)));
}

// ---- limits ----

vok_model::capacity::Capacity Models::capacity_of(std::string_view account) const {
  // A configured capacity comes first, then that of the runtime's own limiter, then the default
  // for the provider. The limiter is asked for only after `manages` has confirmed the account.
  if (auto it = capacities_.find(account); it != capacities_.end()) return it->second;
  if (runtime_.manages(account)) return runtime_.limiter(account)->capacity();
  return vok_model::capacity::Capacity::for_provider(account);
}

vok_model::SharedProvider Models::limited(vok_model::SharedProvider provider,
                                          std::string_view account) const {
  std::shared_ptr<vok_model::capacity::Limiter> limiter;
  // A managed account uses the runtime's limiter, so calls made through this wrapper and through
  // the runtime count against the same limits. Other accounts get a limiter from `limiters_`, made
  // on first use and then shared by every provider wrapped for that account.
  if (runtime_.manages(account)) {
    limiter = runtime_.limiter(account);
  } else {
    const auto capacity = capacity_of(account);
    // The look-up and the insertion happen under one lock, so two threads asking for a new account
    // at once end up with the same limiter.
    std::lock_guard held(limiters_mutex_);
    auto it = limiters_.find(account);
    if (it == limiters_.end())
      it = limiters_
               .emplace(std::string(account),
                        vok_model::capacity::Limiter::create(std::string(account), capacity))
               .first;
    limiter = it->second;
  }
  return std::make_shared<const vok_model::capacity::Limited>(std::move(provider),
                                                              std::move(limiter));
}

AgentModels Models::single(vok_model::SharedProvider provider, std::string account,
                           std::string model) const {
  // The limiter and the capacity are looked up before `account` is moved into the result;
  // afterwards the string could no longer be used as a key.
  vok_model::SharedProvider limited_provider = limited(std::move(provider), account);
  auto capacity = capacity_of(account);
  return AgentModels{.account = std::move(account),
                     .model = std::move(model),
                     .router = vok_runtime::router::ModelRouter(std::move(limited_provider)),
                     .capacity = capacity,
                     .session = nullptr};
}

std::vector<vok_model::capacity::CapacitySnapshot> Models::capacity() const {
  // Joins the runtime's accounts with the limiters made by `limited`. The lock covers only the
  // reading of the map, and the joined list is sorted after it is released.
  std::vector<vok_model::capacity::CapacitySnapshot> out = runtime_.capacity();
  {
    std::lock_guard held(limiters_mutex_);
    for (const auto& [account, limiter] : limiters_) out.push_back(limiter->snapshot());
  }
  std::ranges::stable_sort(out, {}, &vok_model::capacity::CapacitySnapshot::account);
  return out;
}

// ---- resolving a lane ----

Result<SharedModels> Models::resolve(std::string_view lane, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken& cancel) {
  (void)cancel;  // resolving waits on nothing but the runtime's own short locks
  // A spec that names the current router's strong model, by model id or by its description, is
  // served from that router instead of being built anew. Fixed providers come before this, so a
  // fixed name keeps its meaning whatever model is current.
  if (current_ && spec && !fixed_.contains(*spec)) {
    const vok_runtime::router::ModelRouter router = current_->get();
    if (*spec == router.strong()->model_id() || *spec == described_spec(*router.strong()))
      return resolve_router(lane, router);
  }
  // The agent's own spec wins over the default, and the current router is the last resort. With
  // none of the three the lane is refused.
  const std::optional<std::string>& chosen = spec ? spec : default_;
  if (chosen) return resolve_spec(lane, *chosen);
  if (!current_)
    return std::unexpected(
        OrchError::not_allowed("no model: set a default model or give the agent one"));
  return resolve_router(lane, current_->get());
}

Result<SharedModels> Models::resolve_router(std::string_view lane,
                                            const vok_runtime::router::ModelRouter& router) const {
  // The router is bound to the lane's conversation first, and the model id, the account and both
  // tiers are then read from the bound router.
  auto bound = router.for_conversation(lane_conversation(lane));
  if (!bound) return std::unexpected(router_error(std::move(bound).error()));
  const std::string model = bound->strong()->model_id();
  // A subscription back end in use keeps its vendor session per lane.
  if (runtime_.manages(described_spec(*bound->strong()))) return resolve_spec(lane, model);
  const std::string account = account_of(model);
  vok_model::SharedProvider strong = limited(bound->strong(), account);
  // A single-tier router uses one wrapped provider for both tiers. With two tiers each has its own
  // wrapper, but both ask for the same account and so share one limiter.
  vok_model::SharedProvider fast = bound->single_tier() ? strong : limited(bound->fast(), account);
  return std::make_shared<const AgentModels>(
      AgentModels{.account = account,
                  .model = model,
                  .router = vok_runtime::router::ModelRouter(std::move(fast), std::move(strong)),
                  .capacity = capacity_of(account),
                  .session = nullptr});
}

Result<SharedModels> Models::resolve_spec(std::string_view lane, const std::string& spec) const {
  // A fixed provider is matched by the whole spec, before the spec is split. The spec then serves
  // as both account and model, so a capacity for it must be configured under that full name.
  if (auto it = fixed_.find(spec); it != fixed_.end()) {
    vok_model::SharedProvider provider = VOK_TRY(bound_to(it->second, lane));
    return std::make_shared<const AgentModels>(single(std::move(provider), spec, spec));
  }
  const vok_model::session::ModelSpec parts = vok_model::session::split_spec(spec);
  if (runtime_.manages(spec)) {
    // The lane's managed session takes the strong place in the router and the stateless provider
    // the fast one, so calls on the fast tier do not go through the session.
    std::shared_ptr<vok_model::session::ManagedSession> session = runtime_.session_with(lane, spec);
    vok_model::SharedProvider stateless = runtime_.stateless(spec);
    // Both are needed to fill the router, so a missing one refuses the lane.
    if (!session || !stateless)
      return std::unexpected(
          OrchError::not_allowed("the model's session back end is gone; choose the model again"));
    // `session` is shared, not moved: the router and the `session` field below refer to the same
    // object.
    std::string model = session->model_id();
    return std::make_shared<const AgentModels>(
        AgentModels{.account = parts.provider,
                    .model = std::move(model),
                    .router = vok_runtime::router::ModelRouter(std::move(stateless), session),
                    .capacity = capacity_of(parts.provider),
                    .session = session});
  }
  // The view points into `parts`, which must therefore outlive the build call. A spec without a
  // model passes none.
  const std::optional<std::string_view> model =
      parts.model ? std::optional<std::string_view>(*parts.model) : std::nullopt;
  vok_model::SharedProvider built = VOK_TRY(vok_model::build(parts.provider, model));
  vok_model::SharedProvider provider = VOK_TRY(bound_to(std::move(built), lane));
  // Read before `provider` is moved away, and taken from the bound provider rather than from the
  // spec, which may name no model.
  std::string model_id = provider->model_id();
  return std::make_shared<const AgentModels>(
      single(std::move(provider), parts.provider, std::move(model_id)));
}

// ---- selections ----

std::string Models::selection_spec(const AgentModels& models) const {
  // A fixed name is returned unchanged, because `resolve_spec` and `validate_selection` look it up
  // by exactly that text. Other models are described by their strong tier.
  if (fixed_.contains(models.model)) return models.model;
  return described_spec(*models.router.strong());
}

bool Models::is_current(const AgentModels& models) const {
  // An account name without "~" has no stored account to compare with, so it counts as current
  // without a look-up.
  if (models.account.find('~') == std::string::npos) return true;
  auto account = vok_model::accounts::get(models.account);
  // A failed look-up and an unknown account are treated alike: the models are not current.
  if (!account || !*account) return false;
  // Being active is not enough. If the account is at revision 4 and the provider was connected at
  // revision 3, the models are out of date.
  return (*account)->state == vok_model::accounts::AccountState::Active &&
         (*account)->revision == models.router.strong()->connection_revision();
}

std::optional<std::uint64_t> Models::default_version() const {
  // The version matters only while lanes without a spec follow the current router, as `resolve`
  // does when no default is set. With a default there is nothing to track, and the result is none.
  if (!default_ && current_) return current_->version();
  return std::nullopt;
}

Status Models::validate_selection(std::string_view spec, const vok_os::sync::CancelToken& cancel) {
  (void)cancel;
  if (fixed_.contains(spec)) return {};
  const auto refused = [] {
    return std::unexpected(
        OrchError::not_allowed("that model, account or reasoning effort is unavailable"));
  };
  // The expected form is "provider:model" with an optional "@effort": "prov:m1@high" splits into
  // "prov", "m1" and "high". The effort is cut at the first "@" after the colon, and a spec
  // without a colon is refused.
  const std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return refused();
  const std::string_view provider = spec.substr(0, colon);
  const std::string_view rest = spec.substr(colon + 1);
  const std::size_t at = rest.find('@');
  const std::string_view model = rest.substr(0, at);
  // Kept apart from the effort text because "prov:m1@" does ask for an effort, an empty one, and
  // passes only if the catalog lists it. "prov:m1" needs just the model.
  const bool has_effort = at != std::string_view::npos;
  const std::string_view effort = has_effort ? rest.substr(at + 1) : std::string_view();
  for (const vok_model::catalog::Backend& backend : vok_model::catalog::catalog()) {
    // Backends that are not ready are skipped, so their models are refused even though the catalog
    // lists them.
    if (backend.provider != provider || !backend.ready) continue;
    if (std::ranges::find(backend.models, model) == backend.models.end()) continue;
    if (!has_effort) return {};
    // If this backend does not offer the effort, the search moves on, since a later entry for the
    // same provider may.
    for (const auto& option : backend.model_options)
      if (option.id == model && std::ranges::find(option.efforts, effort) != option.efforts.end())
        return {};
  }
  return refused();
}

// ---- sessions ----

std::vector<vok_model::session::SessionSnapshot> Models::sessions() const {
  return runtime_.sessions();
}

std::optional<vok_model::session::SessionSnapshot> Models::stored_session(
    std::string_view lane) const {
  // The lane is passed on as given, without the "agent/" prefix used for provider conversations.
  return runtime_.stored(lane);
}

void Models::close(std::string_view lane, const vok_os::sync::CancelToken& cancel) {
  (void)cancel;
  runtime_.close(lane);
}

std::size_t Models::sweep_idle(const vok_os::sync::CancelToken& cancel) {
  (void)cancel;
  return runtime_.sweep_idle();
}

}  // namespace vok_orchestrate::models
