// The argument and result records that pass through the platform operations between the
// platform and the layers above the engine core. The core fixes only what it reads of them;
// a platform fills the rest as it can (a field a platform cannot fill stays empty).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drovik_core/input/input.hpp"
#include "drovik_core/snapshot/surface.hpp"
#include "drovik_core/system/records.hpp"

namespace drovik_core {

// The filter of list_windows: one application's windows, or all; only the focused ones.
struct WindowQuery {
  std::optional<std::string> app;
  bool focused_only = false;
  // Ask the platform for a stabilised inventory (two reads that agree).
  bool stabilised = false;
};

struct KeyPressOptions {
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
};

struct LaunchOptions {
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> environment;
  std::uint64_t timeout_ms = 10'000;
  bool reuse = true;
  bool activate = true;
};

// The launched (or attached) instance, its settled window if one showed, and whether the
// instance is a browser-engine application whose accessibility tree must be switched on
// (the platform's own detection).
struct LaunchResult {
  AppInfo app;
  std::optional<WindowInfo> window;
  bool renderer = false;
};

struct ScreenshotTarget {
  enum class Kind : std::uint8_t { screen, display, window };
  Kind kind = Kind::screen;
  std::optional<std::string> display_id;
  std::optional<WindowInfo> window;
};

// A picture as PNG bytes.
struct Screenshot {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The picture of a window was read from the screen, so another window covering it shows.
  bool covered = false;
};

struct CaptureFrame {
  Rect frame;
  double scale = 1;
};

// The kind a clipboard read asks for, in this order; `automatic` takes what the clipboard holds.
enum class ClipboardKind : std::uint8_t { automatic, text, image, file_urls };
// "auto", "text", "image", "file_urls".
std::string_view clipboard_kind_name(ClipboardKind kind);

struct ClipboardText {
  std::string text;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
// An image: its encoded bytes (PNG on this platform), size in pixels and scale. `extra` is a
// byte the platform's read sets to 0.
struct ClipboardImage {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  std::uint8_t extra = 0;
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
struct ClipboardFileUrls {
  std::vector<std::string> urls;
  friend bool operator==(const ClipboardFileUrls&, const ClipboardFileUrls&) = default;
};
struct ClipboardContent {
  std::variant<ClipboardText, ClipboardImage, ClipboardFileUrls> value;
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

// The state of the operating-system permissions the engine needs: each "granted",
// "denied", "unavailable" or "unknown".
struct PermissionReport {
  std::string accessibility = "unknown";
  std::string screen_recording = "unknown";
  std::string automation = "unknown";
  std::string input_monitoring = "unknown";
};

struct PermissionGuideArgs {
  std::vector<std::string> missing;
};
struct PermissionGuideOutcome {
  bool started = false;
  std::string outcome;  // "not_needed", "already_running" or "started"
};

struct NotificationFilter {
  std::optional<std::string> app;
  std::optional<std::string> text;
};
struct NotificationTarget {
  std::uint64_t index = 0;
  std::optional<NotificationIdentity> expected;
  // The interaction policy's two physical-input permissions, for a step that needs the
  // pointer.
  KeyPressOptions policy;
};

// Whose desktop a baseline holds: an application by name, an exact process instance, both
// (the name decides), or neither (every application and window).
struct SignalTarget {
  std::optional<std::string> app;
  std::optional<ProcessIdentity> instance;
};

// One transient surface (a menu, sheet, popover or alert) of a baseline application.
struct SurfaceSignal {
  std::string owner_app;
  std::string owner_instance;
  std::string surface_id;
  std::optional<std::string> title;
  ProcessId owner_pid = 0;
  SnapshotSurface kind = SnapshotSurface::menu;
  friend bool operator==(const SurfaceSignal&, const SurfaceSignal&) = default;
};

// Windows, applications and surfaces before an action, for later comparison; each flag says
// that its part was captured (a platform that captures the baseline sets all three).
struct SignalBaseline {
  std::vector<WindowInfo> windows;
  std::vector<AppInfo> apps;
  std::vector<SurfaceSignal> surfaces;
  bool windows_captured = false;
  bool apps_captured = false;
  bool surfaces_captured = false;
};

// One selected range of a text value, in UTF-16 code units.
struct TextSelection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// An element as pointer-driven checks see it: its frame and its live state words.
struct PointerObservation {
  std::optional<Rect> frame;
  std::vector<std::string> states;
};

// Pointer input about to be sent: the point it goes to, when it has one.
struct PointerRequest {
  std::optional<Point> point;
};

// What a wait waits for, for a platform that can offer an event source for it.
struct WaitRequest {
  std::string condition;
};

// An event source a platform offers for one wait, named by the platform.
struct WaitSubscription {
  std::string id;
};

// A system surface to open (the notification list, a task bar menu).
struct SystemSurfaceRequest {
  SnapshotSurface surface = SnapshotSurface::notification_center;
};

// A desktop session to open, and the session opened, named by the platform.
struct SessionRequest {
  std::string name;
};
struct PlatformSession {
  std::string id;
};

// What notification handling a caller is about to ask for.
struct NotificationSupportRequest {
  bool actions = false;
};

}  // namespace drovik_core
