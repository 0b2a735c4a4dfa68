// Cursor-overlay submissions.
#include "drovik_core/perform/overlay_submit.hpp"

#include "drovik_core/session/interaction_lease.hpp"

namespace drovik_core::cursor_overlay {

void submit_travel(Platform& platform, const CommandContext& context, const InteractionLease& lease,
                   bool pointer, Point point) {
  if (!context.cursor_overlay.enabled) return;
  if (lease.deadline().remaining() <= std::chrono::milliseconds(1000)) return;
  const auto travel = Deadline::detached_after(900);
  if (!travel) return;
  Deadline bound = travel->min_expiry(lease.deadline());
  if (const auto outer = inherited_deadline()) bound = bound.min_expiry(*outer);
  InheritedDeadline scope(bound);
  CursorOverlayControl control;
  control.instruction.destination = point;
  control.instruction.label = context.cursor_overlay.label;
  control.instruction.phase = CursorPhase::travel;
  control.instruction.pointer = pointer;
  control.config = context.cursor_overlay;
  control.session_id = context.session_id;
  (void)platform.update_cursor_overlay(control);  // presentation only: never fails the action
}

void submit(Platform& platform, const CommandContext& context, const std::optional<Rect>& target,
            bool click, CursorPhase phase, Point point) {
  if (!context.cursor_overlay.enabled) return;
  CursorOverlayControl control;
  control.instruction.destination = point;
  control.instruction.click = click;
  if (target && target->is_valid()) control.instruction.target = target;
  control.instruction.phase = phase;
  control.instruction.label = context.cursor_overlay.label;
  control.config = context.cursor_overlay;
  control.session_id = context.session_id;
  (void)platform.update_cursor_overlay(control);  // presentation only: never fails the action
}

}  // namespace drovik_core::cursor_overlay
