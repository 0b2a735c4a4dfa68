// The frozen choices of one automation revision: which agents its runs may reach, the exact
// model of every agent and agent step, and the descriptor of every action it grants, fixed
// once and carried by the activation and by each run.
//
// `prepare_choices` writes nothing; it reads the store and asks the model resolver, and
// answers a new activation ("ag-" and a random UUID, phase "prepared", its digest computed)
// with the agents' specifications as they were read (`observed`), or refuses the revision.
// In this order, the first failure ending it:
//   1. the draft's issues against the project (automation/draft_issues.hpp): the first one's
//      message;
//   2. every agent of the project is read (one transaction);
//   3. the reachable agents: each agent step's named agent; when the authority grants
//      "agents.delegate", a General step reaches every agent not terminated, and the set is
//      closed over `may_delegate` (never a terminated agent); more than kMaxReachable is
//      "one automation can authorize at most 32 reachable agents";
//   4. each reachable agent, in name order: unknown or terminated fails so; a profile the
//      core does not offer is "the agent profile is unavailable"; a model naming an external
//      program is "this agent program has no verified automation containment contract"; its
//      model is frozen on the lane "{project}/automation/preflight/{activation}/agent/{name}";
//   5. each agent step's selection, in step order: a named agent's frozen spec and model
//      ("the frozen model is missing" when it has none); a General step's own model, frozen on
//      "{project}/automation/preflight/{activation}/step/{step}" ("an external program cannot
//      replace General in an automation" for a program);
//   6. each allowed action's descriptor, in list order: of the "agents." actions only
//      "agents.wait" and "agents.delegate" are granted, from the orchestration tool offered
//      with the frozen agents as colleagues, as a run offers them (`run_descriptor`,
//      children.hpp) ("this agent operation cannot yet preserve
//      automation authority" for the others); any other from the tools a run's turns are
//      offered: the engine's tools of the project, then the per-agent services' as they list
//      them ("{action} is not an available action"); never a person-only one ("a
//      person-only action cannot be granted to an automation"); an unattended mutating action
//      must be auto-eligible, neither ask-each-time nor once-a-turn ("{action} requires a live
//      approval"); no folder bound ("{action} has no verified contract for the requested
//      folder bound"); a name listed twice keeps the later descriptor.
//
// `freeze_selection` resolves the lane with the model (none: the resolver's default), requires
// that both tiers leave every tool call to this program ("the selected model cannot verify
// that all actions pass through this execution's approvals"), and answers the selection text
// that resolves the same model again; the lane is closed on every path before it returns. A
// core without a model resolver has no model to freeze: "the frozen model is missing".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::runs {

// The most agents one automation may reach.
inline constexpr std::size_t kMaxReachable = 32;

Result<automation::PreparedActivation> prepare_choices(core::Inner& core,
                                                       const automation::Revision& revision,
                                                       const vok_os::sync::CancelToken& cancel);

Result<std::string> freeze_selection(core::Inner& core, std::string_view lane,
                                     std::optional<std::string> model,
                                     const vok_os::sync::CancelToken& cancel);

}  // namespace vok_orchestrate::runs
