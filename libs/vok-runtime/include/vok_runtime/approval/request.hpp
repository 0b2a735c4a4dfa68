// ApprovalRequest: one tool call that a turn asks a person (or another approver) to allow.
// Its JSON form is exchanged across the system (the page, the turn events and traces, the
// orchestrator's questions, automation runs), with the members in this order:
//
//   invocation     the pending invocation's id          left out when absent
//   project        the project's id                     left out when absent
//   action         the action name                      required
//   summary        the action's summary                 required
//   risk           "observe", "read" or "mutate"        required
//   input          the call's input (canonical form)    required
//   class          the call's grant class               required
//   preview        preview_call(action, input)          required
//   target         the project file a files change really writes, when links below the
//                  project make it another than its path says     left out when absent
//   agent, task    on whose behalf it is asked          left out when absent
//   ask_each_time  ask even when a grant covers class   written only when true
//   cut_short      the change was under way when earlier work was interrupted, so it may
//                  already have taken effect            written only when true
//
// Reading: keys in any order, unknown keys ignored, a missing required key fails with
// "missing field `risk`", a repeated key with "duplicate field `risk`". A request is a plain
// value and is copied whenever it is handed on.
#pragma once

#include <optional>
#include <string>

#include "vok_core/action.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_runtime::approval {

struct ApprovalRequest {
  std::optional<std::string> invocation;
  std::optional<std::string> project;
  std::string action;
  std::string summary;
  vok_core::RiskTier risk = vok_core::RiskTier::Read;
  vok_core::json::BoxedValue input;
  // The JSON member "class": the key under which grants cover this call, compared byte for
  // byte (see grant_class.hpp).
  std::string grant_class;
  std::string preview;
  std::optional<std::string> target;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  bool ask_each_time = false;
  bool cut_short = false;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

VOK_JSON_CODEC(ApprovalRequest);

}  // namespace vok_runtime::approval
