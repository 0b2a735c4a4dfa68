// The controller's summary and shared time-zone cell, and reading model texts (model_spec).
// See interaction.hpp.
#include <fmt/format.h>

#include <algorithm>

#include "interaction/impl.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/labels/schedule.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

namespace {

namespace json = vok_core::json;

// The strings are the JSON keys, so changing one changes the JSON that readers get, while a C++
// member can be renamed freely. `work` is the one field marked optional: summary() fills it from
// the session's work item, which a plain chat does not have.
constexpr auto kSummary = json::record<Summary>(
    "struct Summary", json::field("name", &Summary::name),
    json::field("tagline", &Summary::tagline), json::field("model", &Summary::model),
    json::field("project", &Summary::project), json::field("session", &Summary::session),
    json::field("work", &Summary::work).optional(), json::field("grants", &Summary::grants),
    json::field("detail", &Summary::detail),
    json::field("execution_mode", &Summary::execution_mode),
    json::field("execution_mode_revision", &Summary::execution_mode_revision));

}  // namespace

VOK_JSON_CODEC_FROM(Summary, kSummary)

std::optional<std::string> ZoneCell::get() const {
  // The copy is made while the lock is held, so the caller gets its own string and no view into a
  // cell that another window may be setting.
  std::lock_guard lock(mutex_);
  return zone_;
}

// Takes what it is given, with nullopt clearing the zone. Siblings::set_zone drops unknown zone
// names before it calls this.
void ZoneCell::set(std::optional<std::string> zone) {
  std::lock_guard lock(mutex_);
  zone_ = std::move(zone);
}

// Tries three forms in turn: `provider:model`, `provider model`, then a bare model name. Blank
// text is not rejected; it comes back as an empty model name with the fallback provider.
std::pair<std::string, std::string> model_spec(std::string_view text, const vok_sdk::Vok& vok,
                                               const std::optional<std::string>& provider_set) {
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    const std::string_view prefix = trimmed.substr(0, colon);
    // Model names may hold colons themselves, so the prefix counts only when it is a provider.
    // With `ollama` a provider and `llama3` not, `ollama:llama3:8b` gives `ollama` and
    // `llama3:8b`, while `llama3:8b` falls through and keeps its colon.
    if (vok_model::endpoints::is_provider(prefix))
      return {std::string(prefix),
              std::string(vok_core::text::trim_white_space(trimmed.substr(colon + 1)))};
  }
  const auto words = vok_core::text::split_white_space(trimmed);
  // Words after the second are dropped here. When the first word is no provider, the whole trimmed
  // text, inner spaces included, becomes the model name below.
  if (words.size() >= 2 && vok_model::endpoints::is_provider(words[0]))
    return {std::string(words[0]), std::string(words[1])};

  // For a bare name the provider of the router in use wins, then the configured one, then this
  // default. The same text can therefore resolve differently after the router changes.
  std::string provider = "ollama";
  const std::string description = vok.parts().router.strong()->describe();
  const auto described = vok_core::text::split_white_space(description);
  if (!described.empty() && vok_model::endpoints::is_provider(described.front()))
    provider = std::string(described.front());
  else if (provider_set)
    provider = *provider_set;
  return {std::move(provider), std::string(trimmed)};
}

// Puts the session's recorded model on `vok`. A session without one counts as restored and keeps
// the current router. When the build fails the router is left as it was and false is returned,
// which open_as_stored passes on as `model_ready`.
bool restore_model(vok_sdk::Vok& vok, const Session& session,
                   const std::optional<std::string>& provider) {
  const auto& model = session.record.model;
  if (!model) return true;
  auto [provider_name, model_name] = model_spec(*model, vok, provider);
  auto built = vok_model::build(provider_name, model_name);
  if (!built) return false;
  vok.set_router(vok_runtime::router::ModelRouter(std::move(*built)));
  return true;
}

// Sets up the vok, project, session and a fresh zone cell. The gate is still null after this;
// Siblings::open_session fills it, and summary() dereferences it.
Interaction::Interaction(vok_sdk::Vok vok_in, Project project_in, Session session_in)
    : impl_(std::make_unique<Impl>(std::move(vok_in), std::move(project_in),
                                   std::move(session_in))) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete Impl,
// which impl.hpp gives.
Interaction::~Interaction() = default;
// The source of a move is left without its state, so its accessors must not be called afterwards.
Interaction::Interaction(Interaction&&) noexcept = default;
Interaction& Interaction::operator=(Interaction&&) noexcept = default;

const vok_sdk::Vok& Interaction::vok() const {
  return impl_->vok;
}
const Project& Interaction::project() const {
  return impl_->project;
}
const Session& Interaction::session() const {
  return impl_->session;
}
const SharedLabelers& Interaction::labelers() const {
  return impl_->labelers;
}
const SharedOrchestrator& Interaction::orchestrator() const {
  return impl_->orchestrator;
}
const std::shared_ptr<Orchestrators>& Interaction::orchestrators() const {
  return impl_->orchestrators;
}

const std::shared_ptr<vok_runtime::approval::ApprovalGate>& Interaction::gate() const {
  return impl_->gate_;
}
WindowState& Interaction::window() {
  return impl_->window;
}
const WindowState& Interaction::window() const {
  return impl_->window;
}
Projects Interaction::projects() {
  return Projects(*this);
}
Conversation Interaction::conversation() {
  return Conversation(*this);
}
// The Views object reads through this Interaction at each call, so it shows later changes and must
// not be used once the Interaction is moved from or destroyed.
Views Interaction::views() const {
  return Views(*this);
}

vok_turn::labels::Labels Views::wording() const {
  return vok_turn::labels::Labels(ix_.impl_->labelers);
}
const AppInfo& Views::info() const {
  return ix_.impl_->info_;
}
const std::vector<KeptRecord>& Views::turn_records() const {
  return ix_.impl_->turn_records_;
}
const vok_turn::activity::ArtifactNames& Views::artifact_names() const {
  return ix_.impl_->artifact_names_;
}
bool Views::model_ready() const {
  return ix_.impl_->model_ready_;
}
const std::optional<std::string>& Views::provider() const {
  return ix_.impl_->provider_;
}
const std::optional<vok_runtime::events::ContextReport>& Views::last_context() const {
  return ix_.impl_->last_context_;
}
const StatusSections& Views::status_sections() const {
  return ix_.impl_->status_sections_;
}
std::optional<std::string> Views::zone() const {
  return ix_.impl_->zone_cell_->get();
}

// Gathers one picture from several owners: the model is the label of the router in use, not the
// text in the session record, and the grants come from the gate, which must be set. The `true`
// arguments mark the project and session as the current ones.
Summary Views::summary() const {
  auto project_summary = vok_turn::inspect::ProjectSummary::of(ix_.impl_->project, true);
  return Summary{
      .name = ix_.impl_->info_.name,
      .tagline = ix_.impl_->info_.tagline,
      .model = ix_.impl_->vok.parts().router.label(),
      .project = std::move(project_summary),
      .session = vok_turn::inspect::SessionSummary::of(ix_.impl_->session.record,
                                                       ix_.impl_->project.name, true),
      .work = ix_.impl_->session.record.work_item,
      .grants = ix_.impl_->gate_->grants(),
      .detail = ix_.impl_->window.detail,
      .execution_mode = ix_.impl_->session.record.execution_mode,
      .execution_mode_revision = ix_.impl_->session.record.execution_mode_revision,
  };
}

}  // namespace vok_interact::interaction
