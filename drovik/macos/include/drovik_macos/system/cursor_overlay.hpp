// The agent cursor's overlay process: one per desktop-automation session (or per agent of a
// session whose overlay config has `multi_agent` on), fed one control per connection over a
// private Unix socket, drawing the cursor above every window.
//
//   endpoint  where each overlay listens: ".cursor-overlay-<key>.sock" under the state folder
//             (a private folder under /tmp when that path would be 100 bytes or longer), the
//             start-up lock, and the ownership checks of sockets and folders
//   spawn     the sending side: `update` delivers a control, waits for the overlay's one-byte
//             acknowledgement where the kind asks for one, and starts the overlay (this
//             program again, only when it serves the roles of `roles.hpp`) under the
//             start-up lock when nobody listens yet
//   child     the overlay process's whole life (`entry_from_env`): the first control from
//             standard input, then one control per connection until a disable, the session's
//             end or a failed socket; `handle` applies one control to an `OverlayDrawing`
//
// Errors are AdapterErrors, INTERNAL unless said otherwise, with the system error's text as
// platform detail.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/cursor_overlay/motion.hpp"
#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "drovik_macos/x11/overlay_drawing.hpp"

namespace drovik_macos::system::cursor_overlay {

using Instant = std::chrono::steady_clock::time_point;

namespace endpoint {

// FNV-1a (64 bits) of the parts joined, as 16 lowercase hex digits.
std::string key(std::initializer_list<std::string_view> parts);
// The placed socket path, without file-system checks.
std::filesystem::path path_for_root(const std::filesystem::path& root, std::string_view session_id,
                                    const std::optional<std::string>& agent_id);
std::filesystem::path legacy_path_for_root(const std::filesystem::path& root,
                                           std::string_view session_id);
// root/name, or the private fallback folder/name when root/name is 100 bytes or longer.
std::filesystem::path socket_for_name(const std::filesystem::path& root, std::string_view name);
// /tmp/drovik-<euid>.
std::filesystem::path private_fallback_root();
// Creates the fallback folder (0700) when the socket lies in it and checks it is private.
drovik_core::Result<void> ensure_socket_parent(const std::filesystem::path& socket);
// True when present and private, false when absent.
drovik_core::Result<bool> validate_private_directory(const std::filesystem::path& folder);
// Nothing there, or a socket of the effective user without group or other bits.
drovik_core::Result<void> validate_socket_path(const std::filesystem::path& socket);
// The checked socket path of a session (and agent) under the state folder.
drovik_core::Result<std::filesystem::path> path(std::string_view session_id,
                                                const std::optional<std::string>& agent_id);
drovik_core::Result<std::filesystem::path> legacy_path(std::string_view session_id);
drovik_core::Result<std::filesystem::path> lock_path();

}  // namespace endpoint

namespace spawn {

// The single entry point of the platform operation `update_cursor_overlay`.
drovik_core::Result<void> update(const drovik_core::CursorOverlayControl& control);
// True when delivered (and acknowledged where the kind asks for it), false when nobody
// listens at `socket`.
drovik_core::Result<bool> send_until(const std::filesystem::path& socket,
                                     const drovik_core::CursorOverlayControl& control,
                                     Instant deadline);
// Starts `program` as an overlay for `socket` with `control` as its first input and waits
// until it accepts connections; a failed start kills and reaps it.
drovik_core::Result<void> spawn_program(const std::filesystem::path& program,
                                        const std::filesystem::path& socket,
                                        const drovik_core::CursorOverlayControl& control,
                                        Instant deadline);

}  // namespace spawn

namespace child {

enum class Outcome : std::uint8_t { not_a_child, finished };

// What an overlay keeps between controls.
struct OverlayState {
  drovik_core::CursorMotionProfile motion;
  std::optional<drovik_core::Point> position;  // none before the first placement and after hide
  drovik_core::CursorOverlayStyle style;
  std::uint64_t travel_count = 0;
};

// The child's whole life, drawing with `drawing` (the X11 overlay when none is given).
drovik_core::Result<Outcome> entry_from_env(std::unique_ptr<OverlayDrawing> drawing = nullptr);
// Whether the session's manifest says its overlay (for this agent) still runs.
bool session_active(std::string_view session_id, const std::optional<std::string>& agent_id);
// Reads one control to the end of its stream (at most the transport limit), decodes and
// validates it. A `deadline` bounds the whole read, however slowly the bytes arrive.
drovik_core::Result<drovik_core::CursorOverlayControl> read_control(
    int fd, std::optional<Instant> deadline = std::nullopt);
// Applies one control: true to keep serving, false after a disable.
drovik_core::Result<bool> handle(const drovik_core::CursorOverlayControl& control,
                                 OverlayState& state, OverlayDrawing& drawing);
// The motion's poses at `frame_rate`, from t = 0 to its end inclusive.
std::vector<drovik_core::CursorPose> motion_frames(const drovik_core::CursorMotion& motion,
                                                   int frame_rate);

}  // namespace child

}  // namespace drovik_macos::system::cursor_overlay
