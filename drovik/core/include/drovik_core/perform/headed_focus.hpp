// Before physical input, the exact source window of the ref's exact process instance comes
// forward: the entry must carry the instance token and the window id, the window is resolved
// strictly, a window of another instance is refused as stale, and the focus is recorded in
// the trace ("input.focus_window"). Missing identity refuses before anything is touched.
#pragma once

#include <optional>
#include <string>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/context.hpp"

namespace drovik_core::headed_focus {

// ACTION_NOT_SUPPORTED `message` with {"physical_delivery_started": false} when absent or
// empty.
Result<std::string> required_text(const std::optional<std::string>& text, const char* message);
AppResult<WindowInfo> focus_entry_window(const RefEntry& entry, const Platform& platform,
                                         const CommandContext& context, const Deadline& deadline);
AppResult<WindowInfo> focus_exact_window(const WindowInfo& requested, const Platform& platform,
                                         const CommandContext& context, const Deadline& deadline);

}  // namespace drovik_core::headed_focus
