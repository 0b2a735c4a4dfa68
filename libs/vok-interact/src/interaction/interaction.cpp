// The controller's summary and shared time-zone cell, and reading model texts (model_spec,
// is_provider). See interaction.hpp.
#include <fmt/format.h>

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/schedule.hpp"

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
    : vok(std::move(vok_in)),
      project(std::move(project_in)),
      session(std::move(session_in)),
      zone_cell_(std::make_shared<ZoneCell>()) {}

Summary Interaction::summary() const {
  auto project_summary = vok_turn::inspect::ProjectSummary::of(project, true);
  return Summary{
      .name = info_.name,
      .tagline = info_.tagline,
      .model = vok.parts().router.label(),
      .project = std::move(project_summary),
      .session = vok_turn::inspect::SessionSummary::of(session.record, project.name, true),
      .work = session.record.work_item,
      .grants = gate_->grants(),
      .detail = detail_,
      .execution_mode = session.record.execution_mode,
      .execution_mode_revision = session.record.execution_mode_revision,
  };
}

}  // namespace vok_interact::interaction
