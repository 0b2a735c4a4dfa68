// Automation sessions: identifier rules, the session folder `<state root>/sessions/<id>`, and
// the session manifest `session.json` (read, never written here: whatever starts a session
// writes it). A manifest that cannot be used reads as absent, with one warning when it exists
// but is unreadable; callers treat an absent manifest as a session that does not exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drovik_core/actions/action.hpp"
#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/ids/ids.hpp"
#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::session {

// `<state root>/sessions/<id>`; neither created nor inspected.
AppResult<std::filesystem::path> session_dir(std::string_view id);
// The state root.
AppResult<std::filesystem::path> drovik_dir();

enum class SessionTraceMode : std::uint8_t { on, off };
enum class ArtifactsMode : std::uint8_t { full, events };

struct SessionManifest {
  std::string id;
  std::optional<std::string> name;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> ended_at;
  SessionTraceMode trace = SessionTraceMode::off;
  ArtifactsMode artifacts = ArtifactsMode::events;
  CursorOverlayConfig cursor_overlay;

  bool ended() const { return ended_at.has_value(); }
};
VOK_JSON_CODEC(SessionManifest);

// An error only for an invalid id or an unresolvable state root; absent when the file is
// missing (silently) or unusable (one warning under "drovik_core::session").
AppResult<std::optional<SessionManifest>> read_manifest(std::string_view id);

}  // namespace drovik_core::session

namespace drovik_core {

// An adapter error keeps everything and takes `delivery`; any other error becomes INTERNAL
// with its display text, retry "unsafe" (not retryable) and `delivery`.
AdapterError trace_error_with_disposition(AppError error, DeliveryDisposition delivery);

}  // namespace drovik_core
