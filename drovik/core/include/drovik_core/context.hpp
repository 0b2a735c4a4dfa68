// The context of one engine command: its optional session, its trace configuration, whether
// pictures are wanted for the trace, and the agent cursor overlay's settings. The default has
// no session, a trace without a sink (nothing recorded), no pictures and the overlay
// disabled; the computer tool's worker adds its cursor session and turns the overlay on.
#pragma once

#include <optional>
#include <string>

#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/trace/trace.hpp"

namespace drovik_core {

struct CommandContext {
  std::optional<std::string> session_id;
  // The agent the command acts for; an overlay of several agents names it in its controls.
  std::optional<std::string> agent_id;
  trace::TraceConfig trace;
  bool artifacts = false;
  CursorOverlayConfig cursor_overlay;
};

}  // namespace drovik_core
