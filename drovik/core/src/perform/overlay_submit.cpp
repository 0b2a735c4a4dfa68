// Cursor-overlay submissions.
#include "drovik_core/perform/overlay_submit.hpp"

#include <string>

#include "vok_os/log.hpp"

namespace drovik_core::cursor_overlay {

namespace {

constexpr std::string_view kTarget = "drovik_core::cursor_overlay::submit";

}  // namespace

void submit_travel(const Platform& platform, const CommandContext& context,
                   const Deadline& deadline, bool pointer, double x, double y) {
  if (deadline.remaining_ms() <= 1000) return;
  Deadline bound = deadline.capped(std::chrono::milliseconds(900));
  if (const auto outer = inherited_deadline()) bound = bound.min_expiry(*outer);
  InheritedDeadline scope(bound);
  auto instruction = CursorOverlayInstruction::make(context.cursor_overlay, false, x, y);
  if (instruction) {
    instruction->pointer = pointer && context.cursor_overlay.style.images.pointer.has_value();
    instruction->phase = CursorPhase::travel;
  }
  (void)send(platform, context, std::move(instruction));
}

bool submit(const Platform& platform, const CommandContext& context,
            const std::optional<Rect>& target, bool click, CursorPhase phase, double x, double y) {
  auto instruction = CursorOverlayInstruction::make(context.cursor_overlay, click, x, y);
  if (instruction) {
    *instruction = std::move(*instruction).with_target(target);
    instruction->phase = phase;
  }
  return send(platform, context, std::move(instruction));
}

bool send(const Platform& platform, const CommandContext& context,
          Result<CursorOverlayInstruction> instruction) {
  if (!context.cursor_overlay.enabled || !context.session_id) return false;
  if (!instruction) {
    vok_os::log::warn(kTarget, "agent cursor instruction was skipped",
                      {{"code", std::string(code_name(instruction.error().code()))}});
    return false;
  }
  CursorOverlayControl::Present present;
  present.session_id = *context.session_id;
  if (context.cursor_overlay.multi_agent) present.agent_id = context.agent_id;
  present.instruction = std::move(*instruction);
  present.style = context.cursor_overlay.style;
  present.motion = context.cursor_overlay.motion;
  return update(platform, CursorOverlayControl{std::move(present)});
}

bool update(const Platform& platform, const CursorOverlayControl& control) {
  auto updated = platform.access.update_cursor_overlay(control);
  if (updated) return true;
  vok_os::log::warn(kTarget, "agent cursor presentation was skipped",
                    {{"code", std::string(code_name(updated.error().code()))}});
  return false;
}

}  // namespace drovik_core::cursor_overlay
