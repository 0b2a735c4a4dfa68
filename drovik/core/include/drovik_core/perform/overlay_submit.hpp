// Submitting cursor-overlay instructions around an element action. A submission never fails
// the action: an overlay that is off, a platform without one, or a failed control are all
// skipped. The travel runs under an inherited deadline of at most 0.9 s (never later than
// the lease's or an enclosing one).
#pragma once

#include <optional>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/context.hpp"

namespace drovik_core::cursor_overlay {

// Only when the overlay is configured and more than 1,000 ms remain on the lease's deadline.
void submit_travel(Platform& platform, const CommandContext& context, const InteractionLease& lease,
                   bool pointer, Point point);
void submit(Platform& platform, const CommandContext& context, const std::optional<Rect>& target,
            bool click, CursorPhase phase, Point point);

}  // namespace drovik_core::cursor_overlay
