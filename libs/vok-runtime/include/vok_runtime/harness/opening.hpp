// The opening message of a turn: one user message carrying everything particular to the
// turn in headed sections, ending with the task, which the working set pins so that every
// step's request starts with it. The same preparation decides which actions are loaded
// before the first step (the profile's core actions and the best matches for the request)
// and gathers the workspace context, what the person is looking at.
//
// The opening is built once per turn, after the system prompt. Before every step the turn
// recalls the project memory again, replaces the memory section and pins the re-rendered
// message; no other section changes during the turn.
//
// Project memory is recalled by the caller's `MemoryRecall` (the store, the project and the
// memory snapshot of the step are the caller's business); an error of it ends the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/context.hpp"
#include "vok_core/ids.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/error.hpp"

namespace vok_tools {
class Registry;
}
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// ---- fixed texts ----

inline constexpr std::string_view kPlanOnlyPrefix =
    "Plan only. Inspect what you need, but do not change project or external state. Return an "
    "actionable plan.";
inline constexpr std::string_view kPictureNotSent =
    "\n(an image was attached, but this model is not sent images)";
inline constexpr std::string_view kReadyHeading =
    "Already loaded; call these directly, without load_action:";
inline constexpr std::string_view kNoArtifacts =
    "Artifacts: none yet (ingest a file or capture one first).";
inline constexpr std::string_view kArtifactsHeading =
    "Artifacts, newest first (pass `art:<id>` as the `artifact` argument):";
// At most this many artifacts are listed in the project block.
inline constexpr std::size_t kProjectArtifacts = 12;
// At most this many evidence lines are gathered near the focus, and this many shown.
inline constexpr std::size_t kEvidenceLines = 8;
inline constexpr std::size_t kEvidenceShown = 6;

// ---- the message ----

// The sections of the opening message. Each text is a section's body without its heading.
struct FirstTurn {
  std::string project{};  // may be empty: then not written
  std::string session{};
  std::string task{};
  std::optional<std::string> memory{};  // carries its own heading
  std::optional<std::string> workspace{};
  std::optional<std::string> conversation{};
  std::optional<std::string> rules{};
  std::optional<std::string> skills{};
  std::optional<std::string> can_add{};
  std::optional<std::string> ready{};

  // The message text: "== PROJECT ==" (when not empty), "== THIS SESSION ==",
  // "== WORKSPACE CONTEXT ==", "== EARLIER IN THIS CONVERSATION ==", "== RULES ==", the
  // memory block as it is, "== SKILLS ==", "== CAN BE ADDED ==", "== READY TO CALL ==" (each
  // when present: heading, line feed, text, two line feeds), then "== TASK ==", a line feed
  // and the task.
  std::string render() const;

  friend bool operator==(const FirstTurn&, const FirstTurn&) = default;
};

// ---- the sections ----

// The input alone, or the goal's text, a line feed and the input.
std::string goal_query(const Harness& harness, std::string_view input);

// The input, or the goal rendered within half the budget (at least 1000, at most 4000
// characters); after the plan-only prefix and a blank line when the turn may not change
// state.
std::string task_text(const Harness& harness, std::string_view input, std::uint32_t budget);

// The rules text of the harness's selection when it is not empty.
std::optional<std::string> rules_text(const Harness& harness);

// "Project: <name> — <target>", then the newest 12 artifacts (or a line saying there are
// none). A missing project is ProjectNotFound; store errors come back unchanged.
Result<std::string> project_block(const Harness& harness, const engine::Engine& engine,
                                  const vok_core::ProjectId& project);

// The project line, the harness's focus and, when an artifact is active, up to 8 reference
// lines of evidence about it. A missing project gives an empty project line.
Result<vok_core::WorkspaceContext> build_workspace_context(const Harness& harness,
                                                           const engine::Engine& engine,
                                                           const vok_core::ProjectId& project);

// Whether the turn may change state: its execution mode is not plan ("manual" and "auto"
// turns may).
bool may_change_state(const Harness& harness);
// Whether the turn may offer this action: any when it may change state, else only those that
// do not change state or stay in plan mode.
bool may_offer(const Harness& harness, const vok_core::ActionDescriptor& descriptor);

// Whether the registry knows the action and the turn may offer it (`may_offer`).
bool action_available(const Harness& harness, const vok_tools::Registry& registry,
                      std::string_view action);

// The profile's core actions that the registry knows, in order, each once.
std::vector<std::string> core_loaded(const vok_tools::Registry& registry,
                                     const profile::AgentProfile& profile);

// The list of actions the model may call without loading them: none when `names` is empty or
// the ready list is off; names the registry does not know are left out.
std::optional<std::string> ready_block(const Harness& harness, const vok_tools::Registry& registry,
                                       std::span<const std::string> names);

// "terminal: {}. local pages: {}. pictures: {}. Computer: {}." over the actions the turn
// may offer.
std::string session_line(const vok_tools::Registry& registry, bool reads_pictures,
                         const Harness& harness);

// The user message pinned in the working set: the text, with the turn's pictures when the
// model reads pictures, or with a note that they were not sent.
vok_model::Message task_message(const Harness& harness, std::string text);

// ---- the opening ----

// The actions a turn starts with: `loaded` are offered as tools from the first step,
// `deferred` only from the second (held back when the model caches the system prompt whole,
// so the first request keeps the cached prefix short).
struct StartingActions {
  std::vector<std::string> loaded;
  std::vector<std::string> deferred;
};

// The core actions the turn may use, then up to `preload` best matches for the query widened
// by the focus; the matches deferred when the strong model caches the system prompt whole.
StartingActions starting_actions(const Harness& harness, const vok_tools::Registry& registry,
                                 const profile::AgentProfile& profile, std::string_view query);

// The recalled project memory block for a query within a budget; none when nothing is
// recalled.
using MemoryRecall =
    std::function<Result<std::optional<std::string>>(std::string_view query, std::uint32_t budget)>;

// What the opening hands to the steps.
struct Opening {
  vok_core::WorkspaceContext workspace;
  StartingActions actions;
  FirstTurn first;
  std::string rendered;  // first.render()
  budget::WorkingSet working;
};

// The opening of a turn, in this order: the workspace context, the starting actions, the
// project block, the session line, the memory, the workspace digest, the conversation,
// rules and skills, what can be added, the ready block, the task; then the working set with
// the budget and the rendered message pinned. The first error ends it.
Result<Opening> open_turn(const Harness& harness, const engine::Engine& engine,
                          const profile::AgentProfile& profile, const vok_core::ProjectId& project,
                          std::string_view input, std::uint32_t budget, const MemoryRecall& recall);

// Before a step: recalls the memory again for the goal query, replaces the memory section,
// renders the message again and pins it. Answers the rendered text.
Result<std::string> refresh_opening(const Harness& harness, FirstTurn& first,
                                    budget::WorkingSet& working, std::string_view query,
                                    std::uint32_t budget, const MemoryRecall& recall);

}  // namespace vok_runtime::harness
