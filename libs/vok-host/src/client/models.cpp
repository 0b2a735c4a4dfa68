// The models a client may choose and their preparation (api.hpp).
#include <fmt/format.h>

#include "../context.hpp"
#include "../conversations.hpp"
#include "api.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/model_selection.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/catalog/catalog.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

namespace {

// The catalog's back ends as the client's providers: ready ones but the mock, each with its
// model options (or plain model names), and a connection for the subscription agents.
std::vector<vok_protocol::ModelProvider> client_model_providers(
    std::vector<vok_model::catalog::Backend> backends) {
  std::vector<vok_protocol::ModelProvider> out;
  for (auto& b : backends) {
    if (!b.ready || b.provider == "mock") continue;
    std::vector<vok_protocol::ModelSummary> models;
    // Options bring their own label, efforts and default effort. Plain names serve as their own
    // label, with no efforts and no default.
    if (!b.model_options.empty()) {
      for (auto& o : b.model_options) {
        std::vector<vok_protocol::ModelEffort> efforts;
        for (auto& e : o.efforts) efforts.push_back({e, e});
        // The id joins back end and option with a colon, as "p:m" for provider "p" and option "m".
        // The provider is copied, not moved, because later iterations and the entry below still
        // read it.
        models.push_back({fmt::format("{}:{}", b.provider, o.id), std::move(o.label),
                          std::move(efforts), std::move(o.default_effort)});
      }
    } else {
      for (auto& name : b.models)
        models.push_back({fmt::format("{}:{}", b.provider, name), name, {}, std::nullopt});
    }
    // A ready back end that lists neither options nor names is left out, so no provider reaches
    // the client with an empty model list.
    if (models.empty()) continue;
    const bool connected = b.provider == "codex" || b.provider == "claude";
    out.push_back({b.provider, std::move(b.label),
                   connected ? std::optional(b.provider) : std::nullopt, std::move(models)});
  }
  return out;
}

}  // namespace

std::vector<vok_protocol::ModelProvider> Api::providers() const {
  return client_model_providers(vok_model::catalog::catalog());
}

// Resolves the selection against the current providers, splits the canonical text and builds a
// router from its two halves. Each failure gives the same model_unavailable answer; callers turn
// it into their own refusal.
vok_core::Expected<PreparedModel, ChatCreateFailure> Api::prepare(
    const vok_protocol::ModelSelection& selection) const {
  const auto unavailable = [] {
    return std::unexpected(ChatCreateFailure{ChatCreateFailure::Kind::model_unavailable,
                                             HostError("that model is unavailable")});
  };
  const auto canonical = canonical_selection(providers(), selection);
  if (!canonical) return unavailable();
  // Split at the first colon, so a model name may hold colons itself: "a:b:c" builds model "b:c"
  // of provider "a".
  const auto colon = canonical->find(':');
  if (colon == std::string::npos) return unavailable();
  auto built = vok_model::build(canonical->substr(0, colon), canonical->substr(colon + 1));
  if (!built) return unavailable();  // the build's own reason is not the client's
  return PreparedModel{*canonical, vok_runtime::router::ModelRouter(std::move(*built))};
}

Result<Value> Api::models(std::string_view route_id, const CancelToken& cancel) {
  vok_protocol::ModelsSnapshot out;
  out.route_id = std::string(route_id);
  out.providers = providers();
  std::optional<std::string> text;
  {
    // The current conversation's interaction, locked only to read its router.
    const SharedConv current = host_.cur();
    // The guard lives to the end of this block, so what is needed later is copied into `text` and
    // `out` before it is released.
    auto ix = current->lock(cancel);
    if (!ix) return fail(std::string(vok_os::sync::to_string(ix.error())));
    const auto& interaction = **ix;
    const auto& router = interaction.vok().parts().router;
    using vok_runtime::events::CallRole;
    const std::string fast = router.model_id(CallRole::Classify);
    const std::string strong = router.model_id(CallRole::Reason);
    // A default selection is named only when both roles use one model. With "x" for Classify and
    // "y" for Reason, `text` stays empty and the client gets the router's label without a
    // selection.
    if (fast == strong) {
      const auto [provider, model] = vok_interact::interaction::model_spec(
          strong, interaction.vok(), interaction.views().provider());
      text = fmt::format("{}:{}", provider, model);
    }
    out.default_model.display = router.label();
  }
  if (text) out.default_model.selection = selection_for_canonical(out.providers, *text);
  // Invalid UTF-8 in a label or name is replaced, so one bad string does not cost the client the
  // whole snapshot.
  auto v = vok_core::json::to_value(out, vok_core::json::InvalidUtf8::replace);
  if (!v) return fail(v.error().message());
  return *v;
}

// Reads the chat's stored record, not an open conversation, so the chat need not be open. A failed
// read or a missing chat is an error; a stored model that is no longer listed is not.
Result<vok_protocol::ConversationModel> Api::chat_model(std::string_view session,
                                                        std::string fallback,
                                                        bool can_select) const {
  vok_protocol::ConversationModel out{
      .selection = std::nullopt, .display = std::move(fallback), .can_select = can_select};
  auto record = host_.engine_->store()->sessions().get(session);
  if (!record) return fail(record.error().message());
  if (!*record) return fail("that chat no longer exists");
  const auto m = (*record)->find("model");
  // Without a stored model name the caller's fallback stays as the display and no selection is
  // given.
  if (m == (*record)->end() || !m->is_string()) return out;
  const auto listed = providers();
  // Set before the look-up and replaced only if it succeeds: a stored model whose back end is not
  // ready now shows this text, with no selection.
  out.display = "Selected model unavailable";
  if (auto selection = selection_for_canonical(listed, m->get<std::string>())) {
    if (auto display = selection_display(listed, *selection)) out.display = *display;
    // Moved only after selection_display has read it.
    out.selection = std::move(*selection);
  }
  return out;
}

}  // namespace vok_host::client
