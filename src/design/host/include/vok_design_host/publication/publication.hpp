// The point publication service: the one place that drives a person's change of a point design
// from its preparation to its receipt. A preparation binds the change to one publication; the
// driver then asks the transaction engine for one short step at a time within a fixed budget
// (2 seconds from the start of driving, at most 256 steps, 5 ms of sleep after a busy step), so
// that a stuck publication ends as "Publication needs recovery" instead of a call that hangs;
// the change's receipt is the one the finalizing step committed, or else is looked up from the
// records.
//
// Synchronous: the caller's thread runs the steps and sleeps between busy ones. The service
// keeps no state; a publication left unfinished stays in the project's pending records for the
// engine's recovery.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/result.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design_host::publication {

using vok_design::core_source::RecordWriteError;
template <class T>
using Outcome = vok_core::Expected<T, RecordWriteError>;

// What a receipt lookup found: the receipt, a stored outcome that holds a failure (its text),
// nothing yet, or the change gone for good (the proposal no longer available, the publication
// revoked).
namespace found {
struct Receipt {
  vok_design::history::Receipt receipt;
};
struct Failure {
  std::string text;
};
struct Nothing {};
struct Gone {};
}  // namespace found
using Found = std::variant<found::Receipt, found::Failure, found::Nothing, found::Gone>;

// The steps of one kind of change, over the engine or a stand-in.
struct Steps {
  std::function<vok_design::project::V2Preparation()> prepare;
  // Every end of driving, a finalizing step's too, looks the receipt up.
  std::function<Outcome<vok_design::project::V2BoundStep>(
      const vok_design::project::V2PublicationBinding&)>
      step;
  std::function<Outcome<Found>()> lookup;
  // The refusal a gone change stands for: "Proposal is no longer available" or "Publication
  // was revoked".
  std::string gone;
};

struct Budget {
  std::chrono::milliseconds deadline{2000};
  int attempts = 256;
  std::chrono::milliseconds pause{5};
};

// Texts of the service's own outcomes.
inline constexpr std::string_view kNeedsRecovery = "Publication needs recovery";
inline constexpr std::string_view kRevoked = "Publication was revoked";
inline constexpr std::string_view kNoIdentity = "Publication identity is unavailable";
inline constexpr std::string_view kNoReceipt = "Publication receipt is unavailable";
inline constexpr std::string_view kProposalGone = "Proposal is no longer available";
inline constexpr std::string_view kIdentityUsed = "Proposal identity was already used";

// Prepares the change once, drives a publication it bound within `budget`, and answers the
// change's receipt.
Outcome<vok_design::history::Receipt> publish(const Steps& steps, const Budget& budget = {});

// The four kinds of person change of the point design family `owner` of `source`.
Outcome<vok_design::history::Receipt> keep(const vok_design::core_source::CoreSource& source,
                                           std::string_view owner, std::string_view proposal_id,
                                           std::string_view patch_digest);
Outcome<vok_design::history::Receipt> manual(const vok_design::core_source::CoreSource& source,
                                             std::string_view owner,
                                             const vok_design::model::Command& command);
Outcome<vok_design::history::Receipt> history(const vok_design::core_source::CoreSource& source,
                                              std::string_view owner,
                                              const vok_design::model::HistoryCommand& command);
Outcome<vok_design::history::Receipt> fragment(const vok_design::core_source::CoreSource& source,
                                               std::string_view owner,
                                               const vok_design::model::Command& command);

}  // namespace vok_design_host::publication
