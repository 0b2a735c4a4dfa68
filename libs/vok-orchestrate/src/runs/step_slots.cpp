// A step turn's capacity (see step_slots.hpp).
#include "vok_orchestrate/runs/step_slots.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/waits.hpp"

namespace vok_orchestrate::runs {

namespace {

using vok_os::sync::CancelToken;
using vok_os::sync::Semaphore;

OrchError slots_cancelled() {
  return OrchError::not_allowed(std::string(kExecutionCancelled));
}

// The account permit, then the execution permit, into `into`.
Status slots_take(core::Inner& core, core::Slots& into, const CancelToken& cancel) {
  Semaphore account = core.waits().account_slots(into.account);
  auto account_permit = core::acquire_permit(cancel, account);
  if (!account_permit) return std::unexpected(slots_cancelled());
  auto capacity_permit = core::acquire_permit(cancel, core.waits().capacity());
  if (!capacity_permit) return std::unexpected(slots_cancelled());  // the account's goes back
  into.account_permit.emplace(std::move(*account_permit));
  into.capacity_permit.emplace(std::move(*capacity_permit));
  return {};
}

}  // namespace

Result<StepSlots> take_step_slots(core::Inner& core, std::string_view account,
                                  const CancelToken& cancel) {
  core::Slots slots;
  slots.account = std::string(account);
  VOK_TRY(slots_take(core, slots, cancel));
  return std::make_shared<vok_os::sync::Mutex<core::Slots>>(std::move(slots));
}

void park_step_slots(const StepSlots& slots) {
  auto held = slots->lock(CancelToken::never());
  if (!held) return;  // cannot happen: a lock without cancellation is always had
  if ((*held)->parked++ == 0) {
    (*held)->account_permit.reset();
    (*held)->capacity_permit.reset();
  }
}

Status unpark_step_slots(core::Inner& core, const StepSlots& slots,
                         const std::function<Status()>& may_go_on, const CancelToken& cancel) {
  auto held = slots->lock(CancelToken::never());
  if (!held) return {};
  core::Slots& mine = **held;
  if (mine.parked > 0) --mine.parked;
  if (mine.parked > 0 || mine.account_permit) return {};
  // A step its run no longer lets go on holds no capacity any more.
  VOK_TRY(may_go_on());
  return slots_take(core, mine, cancel);
}

}  // namespace vok_orchestrate::runs
