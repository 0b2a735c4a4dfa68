// Showing the person what the agent is about to do and what it did: a travel instruction to
// the action's point before an element action, an effect after it. Presentation never
// decides the action: an overlay that is off or a command without a session send nothing
// and log nothing; an instruction that cannot be built and a control the platform refuses
// are logged once as warnings (target "drovik_core::cursor_overlay::submit") and dropped.
#pragma once

#include <optional>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/context.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core::cursor_overlay {

// Only when more than 1,000 ms remain on the action's deadline; the presentation runs under
// an inherited deadline of at most 900 ms (never later than the action's or an enclosing
// one). `pointer` is kept only when the style has a pointer picture.
void submit_travel(const Platform& platform, const CommandContext& context,
                   const Deadline& deadline, bool pointer, double x, double y);
// Whether the control was presented. The target is kept only in bounds and of positive area.
bool submit(const Platform& platform, const CommandContext& context,
            const std::optional<Rect>& target, bool click, CursorPhase phase, double x, double y);
bool send(const Platform& platform, const CommandContext& context,
          Result<CursorOverlayInstruction> instruction);
bool update(const Platform& platform, const CursorOverlayControl& control);

}  // namespace drovik_core::cursor_overlay
