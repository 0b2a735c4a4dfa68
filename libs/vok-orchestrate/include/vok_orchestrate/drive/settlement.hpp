// Settlement of a driver's outcome. A state that is not final hands the task to a later run.
// A final one of a task whose token was cancelled (not by the program's stop) first waits for
// the changes its turns still hold: the token is drained until that succeeds, the task shown
// waiting with "Could not finish this task. Retrying." meanwhile; the program's stop ends the
// wait and leaves the task to the next start. A final outcome is then overridden by the task's
// recorded stop (a cancel makes it cancelled with "cancelled", a passed limit failed with "budget
// exceeded: {limit}", whatever the turn answered); then `Steps::finish` settles it all round (its
// record, its agents, its parent's files, its children, its event, its work item, its report, its
// schedule) before it releases the task to whoever waits for it. Last, the chat it was handed off
// from, and then its owner's own chat, continue when their colleagues have all ended
// (`Chats::continue_chat`).
#pragma once

#include <functional>
#include <string_view>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::core {

struct TaskRt;

// Whether a task's turns may still hold changes to finish before it settles: its token is
// cancelled, and not by the program's stop. Read under the state lock.
bool awaits_drain(const TaskRt& rt);

// The outcome after the task's recorded stop (see the header comment). An outcome the stop
// replaces goes with the execution lock it held; one that stands keeps it.
Final with_stop(Final outcome, const std::optional<Stop>& stop);

// Settles `task` with the driver's `outcome`; the agent's execution lock an outcome still
// holds is released once the task's end is written and announced. Answers the failed save of
// a final state. The look at the token that ends the drains, the stop read and the record
// written are one section: a cancel that lands after a pass found nothing to drain sends the
// settlement back to drain. `after_pass` (a seam for tests) runs after each such pass.
Status settle(Inner& core, std::string_view task, Final outcome,
              const std::function<void()>& after_pass = {});

}  // namespace vok_orchestrate::core
