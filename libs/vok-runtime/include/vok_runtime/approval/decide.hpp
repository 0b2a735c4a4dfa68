// The one rule that decides whether a tool call runs, waits for a person or is refused.
//
// Two places let a call run, and both ask `decide`: the call stage of a turn (before it asks
// a person, harness/calls.cpp) and the engine's run pipeline (for every call, the turn's and
// the direct requests of a person or a client, engine/run.cpp). Each knows a different part
// of the facts, passes what it knows and leaves the rest at its default:
//
//   the engine   the action, the guard's verdict, whether the caller approved the call and
//                whether that approval came through the caller's approval step (a person's
//                answer, or the turn loop's own decision); it can always ask, by recording
//                the call as waiting for approval;
//   the turn     the action (none for a meta-tool or an unknown name), the guard's verdict,
//                its mode and `allow_mutate`, whether a person can be asked (an approval
//                gate), the once-a-turn classes granted so far and the calls cut short.
//
// The rule, in order:
//   1. A guard's Deny refuses the call with the guard's reason.
//   2. A call that changes nothing (a read, a meta-tool, an unknown action) runs, unless the
//      guard asked for a person: nobody can approve it, so it is refused (kNoGuardedRoute).
//   3. A change runs when a person allowed it, or when it was not cut short, is not for a
//      person only (a write into a protected folder is, by its path's text or by where the path
//      resolves below the project folder, see protected_folders.hpp) and either the guard
//      allowed it or, without a guard, the caller approved it, `allow_mutate` holds (unless the
//      action asks each time, or is once a turn while a person can be asked), the turn runs in
//      Auto (unless the action asks each time; the action must be auto-eligible when nobody can
//      be asked) or the action's once-a-turn class was already granted in this turn. A guard's
//      Ask lets only a person allow it.
//   4. Any other change waits for a person when one can be asked, and is refused otherwise
//      (Refusal::NoApprover).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/guard/call_guard.hpp"

namespace vok_runtime::approval {

// Why a call that changes nothing is refused when its guard asks for a person.
inline constexpr std::string_view kNoGuardedRoute = "this operation has no guarded approval route";

// What the caller knows of one call.
struct CallFacts {
  // The action called; null for a meta-tool or a name no tool offers.
  const vok_core::ActionDescriptor* action = nullptr;
  // The call's input; null when the caller does not know it (then no protected-folder rule).
  const vok_core::json::Value* input = nullptr;
  // The project folder; null when the caller does not know it. With it, the protected-folder
  // rule judges a files change by where its path resolves below the folder, not by its text
  // alone.
  const std::filesystem::path* workspace = nullptr;
  // The call guard's verdict on the call; null when the call has no guard.
  const guard::Verdict* verdict = nullptr;
  // The caller approved this very call (a direct request it allows, or the turn loop after
  // its approval step).
  bool approved = false;
  // A person allowed this very call (the caller's approval step passed and approved it).
  bool person_approved = false;
  // The turn's standing: changes may run without asking, and the execution mode is Auto.
  bool allow_mutate = false;
  bool auto_mode = false;
  // A person can be asked: the turn has an approval gate; the engine records the call.
  bool can_ask = false;
  // The action's once-a-turn class was granted earlier in this turn.
  bool granted = false;
  // The same change was under way when an earlier turn was interrupted.
  bool cut_short = false;
};

enum class Route : std::uint8_t { Run, Ask, Refuse };

enum class Refusal : std::uint8_t {
  None,
  Guard,           // the guard denied the call; `reason` is the guard's reason
  NoGuardedRoute,  // the guard asked for a person about a call nobody can approve
  NoApprover,      // a change needs a person and none can be asked
};

struct Decision {
  Route route = Route::Run;
  Refusal refusal = Refusal::None;
  // For Guard the guard's reason, for NoGuardedRoute kNoGuardedRoute; empty otherwise.
  std::string reason;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The rule above.
Decision decide(const CallFacts& facts);

}  // namespace vok_runtime::approval
