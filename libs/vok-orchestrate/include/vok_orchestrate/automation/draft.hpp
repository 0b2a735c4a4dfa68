// The editable source of one automation (`Draft`): its name, its trigger, the inputs a run
// can be given, one to eight steps and the authority that bounds what its runs may call. A
// save turns it into a revision (revision.hpp); the editor shows and changes it; this file
// holds the one rule book that judges it, and its content digest.
//
// JSON: {"name","trigger","inputs","steps","authority"}, always all five, in this order; read
// with `inputs` (none) and `authority` (the default) optional and any other key refused; the
// array form holds the five values, `authority` may be left off.
//
// The rule book, as four operations on the draft alone (no store; only a schedule rule's
// normalisation reads the calendar):
//   validated           every limit, in a fixed order; the first broken one's message, or the
//                       normalised draft (schedule rule normalised, allowed actions sorted);
//   validation_issues   the same verdict as at most one issue aimed at an editor section
//                       ("Name", "Start", "Inputs", "Steps", "Permissions", "Question", "Task")
//                       and, where one is at fault, a step;
//   storage_validated   only the structural limits a stored draft must keep: an incomplete
//                       draft is stored as written, a complete one normalised;
//   activation_issues   what a schedule trigger cannot supply (required inputs).
// The messages are fixed sentences (see the table in draft.cpp) that name no value.
//
// The digest is "v1:" and the BLAKE3 hex of the draft's compact JSON (67 characters): two
// drafts have the same digest exactly when their compact JSON is the same, so the order of
// inputs, steps, bindings and actions counts while the order of a bound map's keys does not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/schedule/when.hpp"
#include "vok_orchestrate/automation/authority.hpp"
#include "vok_orchestrate/automation/step.hpp"
#include "vok_orchestrate/automation/trigger.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::automation {

// The limits of a draft.
inline constexpr std::size_t kMaxSteps = 8;
inline constexpr std::size_t kMaxInputs = 32;
inline constexpr std::size_t kMaxBindings = 32;
inline constexpr std::size_t kMaxActions = 128;
inline constexpr std::size_t kMaxBounds = 64;
inline constexpr std::size_t kMaxDraftBytes = 262'144;

// One finding about a draft, for the editor: the step at fault (none: the draft as a
// whole), the editor section and the message. JSON: all three keys, `step` null when none.
struct ValidationIssue {
  std::optional<std::string> step{};
  std::string field{};
  std::string message{};

  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};
VOK_JSON_CODEC(ValidationIssue);

struct Draft {
  std::string name{};
  Trigger trigger{};
  std::vector<Input> inputs{};
  std::vector<Step> steps{};
  Authority authority{};

  friend bool operator==(const Draft&, const Draft&) = default;

  // Every rule; the normalised draft or the first broken rule's message.
  vok_core::Expected<Draft, std::string> validated(
      const vok_core::schedule::Calendar& calendar = vok_core::schedule::Calendar::system()) &&;
  // No issue when the draft passes `validated`, else exactly one.
  std::vector<ValidationIssue> validation_issues(
      const vok_core::schedule::Calendar& calendar = vok_core::schedule::Calendar::system()) const;
  // The draft to store: unchanged while it has issues, normalised once it has none; or the
  // message of a structural limit it breaks.
  vok_core::Expected<Draft, std::string> storage_validated(
      const vok_core::schedule::Calendar& calendar = vok_core::schedule::Calendar::system()) &&;
  // One issue when a schedule trigger would have to supply a required input, else none.
  std::vector<ValidationIssue> activation_issues() const;
  // "v1:" and the BLAKE3 hex of the compact JSON.
  Result<std::string> digest() const;
};
VOK_JSON_CODEC(Draft);

// `bounded` (text.hpp) with 64 bytes, made only of ASCII letters, digits, "_" and "-".
bool identifier(std::string_view text);

}  // namespace vok_orchestrate::automation
