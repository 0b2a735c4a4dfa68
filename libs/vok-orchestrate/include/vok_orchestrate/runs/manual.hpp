// Starting an automation by hand: a small protocol over run admission that creates at most one
// run for a start even when the interface retries it, when two windows start the same
// automation at once, or when the program stops half way, and that lets the interface find
// its start again after a restart.
//
// A start (`ManualStart`) carries the client's request key, new for every start; its trigger
// identity is the origin "manual" with that key, so the key names one run id. The interface
//   1. reads the automation's entry: a `pending_start` there is an unfinished start (of
//      another window, or from before a restart) to take up first;
//   2. `admit_start`s a new start (`previous` = the run of the entry's `last_start`), which
//      records it as the automation's pending start ("automation_manual_start", id = the
//      automation; at most one) and admits its run;
//   3. `acknowledge_start`s it once the run is shown: the receipt becomes the automation's
//      last start ("automation_start_receipt") and the pending start goes;
//   4. or `cancel_start`s a start it abandons: a start not admitted yet is marked spent for
//      ever ("automation_start_cancelled", id = its run id, {"digest": its input digest}).
// Each operation is one store transaction (admission two: its reads, then run admission's
// own) and is idempotent for the same start; a refusal leaves the store as it was.
//
// `begin_start`: "an execution needs a bounded trigger identity"; no definition: "the
// automation execution is unavailable"; a run of this key: the start unchanged when it names
// the same inputs, else "this start request names another execution"; a pending start: that
// one, unchanged, whatever it holds; then "review the current revision and use a new start
// request" when `expected` is not the current revision or the key was cancelled; "another
// execution already started; reopen this automation to review its last run" when `previous`
// is not the run of the last receipt (or names one when there is none); the inputs' check
// against the revision; then the start is recorded and answered.
//
// `admit_start`: `begin_start`; a pending start other than this one is "another start is
// pending; recover it before starting again"; a run of this key is answered when it names the
// same inputs ("this trigger identity already names another execution" otherwise); "the
// automation changed; review its current revision" when the automation moved on; then the
// current revision's choices are frozen (runs/choices.hpp: a manual start never uses the
// stored activation) and the run admitted (runs/admission.hpp, which checks once more that
// this start is the pending one and was not cancelled).
//
// `acknowledge_start`: "the automation execution is unavailable" before the run exists, "this
// start request names another execution" for other inputs; the receipt is stored when this is
// the pending start (which goes) or when the automation has none yet; a repeat answers it.
//
// `cancel_start` (its `previous` is not read): no definition is "the automation execution is
// unavailable"; a pending start of this key goes ("this start request names another
// execution" when it names another revision or inputs), one of another key stays; without a
// run the key is marked spent (again: nothing; another digest: "this start request names
// another execution") and none answered; with a run (same inputs) the run is answered and its
// receipt recorded as acknowledging would, without stopping it.
//
// Events: admission's; and after every begin, acknowledgement and cancellation that answers,
// `automation` {automation}, since the automation's entry may show another start now.
#pragma once

#include <optional>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::runs {

inline constexpr std::string_view kStartCancelledKind = "automation_start_cancelled";

Result<automation::ManualStart> begin_start(core::Inner& core,
                                            const automation::ManualStart& start);

Result<automation::Run> admit_start(core::Inner& core, const automation::ManualStart& start,
                                    const vok_os::sync::CancelToken& cancel);

Result<automation::StartReceipt> acknowledge_start(core::Inner& core,
                                                   const automation::ManualStart& start);

Result<std::optional<automation::Run>> cancel_start(core::Inner& core,
                                                    const automation::ManualStart& start);

}  // namespace vok_orchestrate::runs
