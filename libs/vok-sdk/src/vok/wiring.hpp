// The per-turn wiring of a facade, what a turn (`Vok::ask_session`) and the context preview
// share before the harness runs: the turn's engine view with rules and project memory, past
// conversations, skills and the turn's tools, the turn's profile with the owner's acquisition
// provider, and the turn settings with the facade's own. Internal to the facade: applications
// call `ask_session` and the previews.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_runtime::acquire {
class AcquisitionProvider;
}  // namespace vok_runtime::acquire

namespace vok_sdk {

using vok_runtime::harness::Harness;
using vok_runtime::harness::TurnSettings;
using vok_runtime::profile::AgentProfile;
using vok_runtime::rules::RuleSelection;

// The agent profile of a turn: the facade's own, borrowed, until a step changes it; the first
// change copies it. The facade must outlive it.
class TurnProfile {
 public:
  explicit TurnProfile(const AgentProfile& facade) : borrowed_(&facade) {}

  const AgentProfile& get() const { return owned_ ? *owned_ : *borrowed_; }
  // The turn's own copy, made on first use.
  AgentProfile& edit();
  bool copied() const { return owned_.has_value(); }

 private:
  const AgentProfile* borrowed_;
  std::optional<AgentProfile> owned_;
};

namespace wiring {

// `Engine::for_project_turn` of the project when the engine carries tool sources or
// plug-ins (tools that depend on the project); else the facade's engine itself.
EngineHandle turn_engine(const Vok& vok, std::string_view project);
// The turn's engine with the memory tool where memory is offered and the rules tool where
// rule sets are bound to the project, and the rule selection with the project's
// instructions (none when neither exists).
Result<std::pair<EngineHandle, std::optional<RuleSelection>>> with_rules(
    const Vok& vok, const vok_core::ProjectId& project, const vok_core::ProjectId& execution,
    std::string_view query);
// The engine with the conversations tool when the person has other conversations in the
// project, and whether it was added.
Result<std::pair<EngineHandle, bool>> with_conversations(const Vok& vok, EngineHandle engine,
                                                         const Session& conversation);
// The engine with the skills tool where allowed skills are found, and their catalog text.
std::pair<EngineHandle, std::optional<std::string>> with_skills(const Vok& vok, EngineHandle engine,
                                                                const vok_core::ProjectId& project);
// The caller's tools, then the image tool when the strong tier makes images, then each
// per-agent service's adapter for the owner.
std::vector<TurnTools> turn_tools(const Vok& vok, std::span<const TurnTools> extra,
                                  const ModelRouter& router, std::string_view owner);
// The engine with the turn tools added and the profile that loads them from the first step
// and holds their distillers (the facade's own, borrowed, when there are none).
std::pair<EngineHandle, TurnProfile> with_tools(const Vok& vok, EngineHandle engine,
                                                std::span<const TurnTools> tools);
// Gives the profile the owner's acquisition provider when a per-agent service offers one.
void owned(const Vok& vok, TurnProfile& profile, std::string_view owner);
// The base provider followed by every per-agent service's acquisition provider: none, the
// one, or a `Sources` of them in that order.
std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition_for(
    const Vok& vok, std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> base,
    std::string_view owner);
// A turn's settings with the facade's own, stopped when the engine stops.
TurnSettings turn_settings(const Vok& vok);

// The turn's engine and profile with rules, memory, past conversations, skills and turn
// tools: what a turn and the preview share.
struct Wired {
  EngineHandle engine;
  TurnProfile profile;
  std::optional<RuleSelection> rules;
  std::optional<std::string> skills;  // the skills catalog text
};
Result<Wired> wire(const Vok& vok, const Session& conversation,
                   const vok_core::ProjectId& execution, std::string_view query,
                   const ModelRouter& router, std::span<const TurnTools> tools);

}  // namespace wiring

}  // namespace vok_sdk
