// The controller's summary and shared time-zone cell, and reading model texts (model_spec,
// is_provider). See interaction.hpp.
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

constexpr auto kSummary = json::record<Summary>(
    "struct Summary", json::field("name", &Summary::name),
    json::field("tagline", &Summary::tagline), json::field("model", &Summary::model),
    json::field("project", &Summary::project), json::field("session", &Summary::session),
    json::field("work", &Summary::work).optional(), json::field("grants", &Summary::grants),
    json::field("detail", &Summary::detail),
    json::field("execution_mode", &Summary::execution_mode),
    json::field("execution_mode_revision", &Summary::execution_mode_revision));

constexpr std::string_view kBuiltinProviders[] = {"mock",   "codex",     "ollama",     "openai",
                                                  "claude", "anthropic", "opencode-go"};

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

VOK_JSON_CODEC_FROM(Summary, kSummary)

std::optional<std::string> ZoneCell::get() const {
  std::lock_guard lock(mutex_);
  return zone_;
}

void ZoneCell::set(std::optional<std::string> zone) {
  std::lock_guard lock(mutex_);
  zone_ = std::move(zone);
}

bool is_provider(std::string_view name) {
  if (std::ranges::find(kBuiltinProviders, name) != std::end(kBuiltinProviders)) return true;
  if (!name.empty() && vok_model::endpoints::endpoint(name)) return true;
  const auto tilde = name.find('~');
  if (tilde == std::string_view::npos || tilde == 0) return false;
  for (const char c : name.substr(0, tilde))
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
      return false;
  return is_uuid(name.substr(tilde + 1));
}

std::pair<std::string, std::string> model_spec(std::string_view text, const vok_sdk::Vok& vok,
                                               const std::optional<std::string>& provider_set) {
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    const std::string_view prefix = trimmed.substr(0, colon);
    if (is_provider(prefix))
      return {std::string(prefix),
              std::string(vok_core::text::trim_white_space(trimmed.substr(colon + 1)))};
  }
  const auto words = vok_core::text::split_white_space(trimmed);
  if (words.size() >= 2 && is_provider(words[0]))
    return {std::string(words[0]), std::string(words[1])};

  std::string provider = "ollama";
  const std::string description = vok.parts().router.strong()->describe();
  const auto described = vok_core::text::split_white_space(description);
  if (!described.empty() && is_provider(described.front()))
    provider = std::string(described.front());
  else if (provider_set)
    provider = *provider_set;
  return {std::move(provider), std::string(trimmed)};
}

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

Interaction::Interaction(vok_sdk::Vok vok_in, Project project_in, Session session_in)
    : impl_(std::make_unique<Impl>(std::move(vok_in), std::move(project_in),
                                   std::move(session_in))) {}
Interaction::~Interaction() = default;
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

vok_turn::labels::Labels Interaction::wording() const {
  return vok_turn::labels::Labels(impl_->labelers);
}
const AppInfo& Interaction::info() const {
  return impl_->info_;
}
const std::vector<std::pair<std::string, std::string>>& Interaction::keys() const {
  return impl_->keys_;
}
const std::shared_ptr<const links::Links>& Interaction::links() const {
  return impl_->links_;
}
void Interaction::set_links(std::shared_ptr<const links::Links> links) {
  impl_->links_ = std::move(links);
}
const std::vector<WaitingRef>& Interaction::waiting_refs() const {
  return impl_->waiting_refs_;
}
void Interaction::set_waiting_refs(std::vector<WaitingRef> refs) {
  impl_->waiting_refs_ = std::move(refs);
}
const std::vector<KeptRecord>& Interaction::turn_records() const {
  return impl_->turn_records_;
}
const vok_turn::activity::ArtifactNames& Interaction::artifact_names() const {
  return impl_->artifact_names_;
}
const std::shared_ptr<vok_runtime::approval::ApprovalGate>& Interaction::gate() const {
  return impl_->gate_;
}
bool Interaction::detail() const {
  return impl_->detail_;
}
bool Interaction::model_ready() const {
  return impl_->model_ready_;
}
const std::optional<std::string>& Interaction::provider() const {
  return impl_->provider_;
}
const std::optional<vok_runtime::events::ContextReport>& Interaction::last_context() const {
  return impl_->last_context_;
}
const StatusSections& Interaction::status_sections() const {
  return impl_->status_sections_;
}
void Interaction::set_detail(bool on) {
  impl_->detail_ = on;
}

Summary Interaction::summary() const {
  auto project_summary = vok_turn::inspect::ProjectSummary::of(impl_->project, true);
  return Summary{
      .name = impl_->info_.name,
      .tagline = impl_->info_.tagline,
      .model = impl_->vok.parts().router.label(),
      .project = std::move(project_summary),
      .session =
          vok_turn::inspect::SessionSummary::of(impl_->session.record, impl_->project.name, true),
      .work = impl_->session.record.work_item,
      .grants = impl_->gate_->grants(),
      .detail = impl_->detail_,
      .execution_mode = impl_->session.record.execution_mode,
      .execution_mode_revision = impl_->session.record.execution_mode_revision,
  };
}

}  // namespace vok_interact::interaction
