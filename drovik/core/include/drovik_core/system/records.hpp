// The plain records through which a platform reports the desktop: running applications,
// windows, displays, an application's surfaces, exact process instances and notifications;
// the rules by which an application is matched against a name a person or a model typed;
// the orders of application and display lists; and the short candidate summaries that go
// into ambiguity errors. The platform fills the records; the core compares, orders and
// reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

// One exact process instance: the instance token tells apart two processes that had the same
// pid at different times. The core only compares tokens byte for byte.
struct ProcessIdentity {
  ProcessId pid = 0;
  std::string instance;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
VOK_JSON_CODEC(ProcessIdentity);

// Running, exited, crashed or unresponsive. Exited and crashed carry the platform's value
// (an exit status, a signal number); the core reads only which state it is.
struct ProcessState {
  enum class Kind : std::uint8_t { running, exited, crashed, unresponsive };
  Kind kind = Kind::running;
  std::optional<std::int64_t> value;
  friend bool operator==(const ProcessState&, const ProcessState&) = default;
};
std::string_view process_state_text(ProcessState::Kind kind);

struct AppInfo {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> process_instance;
  ProcessId pid = 0;
  std::uint8_t platform_flag = 0;

  // The name by app_name_matches, or a bundle id of the same length equal after ASCII case
  // folding.
  bool matches_identifier(std::string_view identifier) const;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct WindowInfo {
  std::optional<Rect> bounds;
  std::string id;  // "w-" and the window number
  std::string title;
  std::string app_name;
  std::optional<std::string> process_instance;
  bool is_focused = false;
  // Matched to one of its application's accessibility windows.
  bool accessible = false;
  std::optional<bool> platform_flag;
  std::optional<bool> visible;
  ProcessId pid = 0;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};
VOK_JSON_CODEC(WindowInfo);

struct DisplayInfo {
  std::string id;  // the decimal display number
  Rect bounds;
  double scale = 1;
  bool is_main = false;
  // The part of the display windows may use (without panels and docks), when known.
  std::optional<Rect> visible_frame{};
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct SurfaceInfo {
  std::string id;
  std::string type;
  std::optional<std::string> title;
  std::optional<std::uint64_t> item_count;
  std::vector<std::string> unclassified;
  friend bool operator==(const SurfaceInfo&, const SurfaceInfo&) = default;
};
VOK_JSON_CODEC(SurfaceInfo);

struct NotificationInfo {
  std::string app_name;
  std::string title;
  std::vector<std::string> actions;
  std::optional<std::string> body;
  std::uint64_t index = 0;
};

// What a request acting on a listed notification saw when it listed it.
struct NotificationIdentity {
  std::optional<std::string> app_name;
  std::optional<std::string> title;
};

// The name filter of an application inventory request.
struct AppInventoryQuery {
  struct Contains {
    std::string text;
  };
  struct Exact {
    std::string name;
  };
  std::variant<std::monostate, Contains, Exact> name;

  static AppInventoryQuery exact(std::string name) { return {Exact{std::move(name)}}; }
  bool matches_display_name(std::string_view display_name) const;
};

// The inventory with an identity token for every instance, and the applications that did
// not answer (one JSON value each).
struct AppInventory {
  std::vector<AppInfo> apps;
  std::vector<json::BoxedValue> skipped;
};

// ---- name matching ----

// Equal after dropping the directional marks from both and folding ASCII A to Z only.
bool matches_after_filtering(std::string_view a, std::string_view b);
// matches_after_filtering, or (when `requested` does not end in ".exe") with ".exe" added.
bool app_name_matches(std::string_view name, std::string_view requested);

// ---- orders (stable) ----

// By name with ASCII folded, byte by byte; equal names by pid.
void sort_apps(std::vector<AppInfo>& apps);
// The main display first, then by display number.
void sort_displays(std::vector<DisplayInfo>& displays);

// ---- candidate summaries ----

// {"name", "pid", "process_instance" (null when absent)}.
json::Value app_summary(const AppInfo& app);
// {"id", "title", "is_focused", "visible" (null when absent)}.
json::Value window_summary(const WindowInfo& window);

// ---- validators ----

// NOTIFICATION_NOT_FOUND "Notification at index {index} no longer matches its expected
// identity" when a present expected text differs.
Result<void> verify_notification_identity(std::uint64_t index,
                                          const std::optional<NotificationIdentity>& expected,
                                          const NotificationInfo& listed);

struct PngSize {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const PngSize&, const PngSize&) = default;
};
// The pixel size of a well-formed PNG header (33 bytes to 64 MiB, at most 64 Mi pixels).
std::optional<PngSize> parse_png_dimensions(std::string_view bytes);

// Counts 1 to 100; otherwise INVALID_ARGS "Mouse click count must be between 1 and 100".
Result<void> validate_mouse_click_count(std::uint32_t count);

}  // namespace drovik_core
