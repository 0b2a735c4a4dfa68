// The system records' JSON forms, name matching, orders, summaries and validators.
#include "drovik_core/system/records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "drovik_core/tree/search_text.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core {

namespace {

constexpr auto kProcessIdentity = json::record<ProcessIdentity>(
    "struct ProcessIdentity", json::field("pid", &ProcessIdentity::pid),
    json::field("instance", &ProcessIdentity::instance));

constexpr auto kWindowInfo = json::record<WindowInfo>(
    "struct WindowInfo", json::field("bounds", &WindowInfo::bounds).or_default(),
    json::field("id", &WindowInfo::id), json::field("title", &WindowInfo::title),
    json::field("app_name", &WindowInfo::app_name),
    json::field("process_instance", &WindowInfo::process_instance).or_default(),
    json::field("is_focused", &WindowInfo::is_focused),
    json::field("accessible", &WindowInfo::accessible),
    json::field("platform_flag", &WindowInfo::platform_flag).or_default(),
    json::field("visible", &WindowInfo::visible).or_default(),
    json::field("pid", &WindowInfo::pid));

constexpr auto kSurfaceInfo = json::record<SurfaceInfo>(
    "struct SurfaceInfo", json::field("id", &SurfaceInfo::id),
    json::field("type", &SurfaceInfo::type), json::field("title", &SurfaceInfo::title).optional(),
    json::field("item_count", &SurfaceInfo::item_count).optional(),
    json::field("unclassified", &SurfaceInfo::unclassified).optional());

// The scalar values of `s` without the directional marks.
std::u32string filtered(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = vok_core::text::next_scalar(s, i);
    if (!search_text::is_directional_mark(c)) out.push_back(c);
  }
  return out;
}

char32_t fold_ascii(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

}  // namespace

VOK_JSON_CODEC_FROM(ProcessIdentity, kProcessIdentity)
VOK_JSON_CODEC_FROM(WindowInfo, kWindowInfo)
VOK_JSON_CODEC_FROM(SurfaceInfo, kSurfaceInfo)

std::string_view process_state_text(ProcessState::Kind kind) {
  switch (kind) {
    case ProcessState::Kind::running:
      return "running";
    case ProcessState::Kind::exited:
      return "exited";
    case ProcessState::Kind::crashed:
      return "crashed";
    case ProcessState::Kind::unresponsive:
      return "unresponsive";
  }
  return "running";
}

bool matches_after_filtering(std::string_view a, std::string_view b) {
  const std::u32string x = filtered(a);
  const std::u32string y = filtered(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (fold_ascii(x[i]) != fold_ascii(y[i])) return false;
  return true;
}

bool app_name_matches(std::string_view name, std::string_view requested) {
  if (matches_after_filtering(name, requested)) return true;
  if (requested.ends_with(".exe")) return false;
  return matches_after_filtering(name, std::string(requested) + ".exe");
}

bool AppInfo::matches_identifier(std::string_view identifier) const {
  if (app_name_matches(name, identifier)) return true;
  return bundle_id && bundle_id->size() == identifier.size() &&
         vok_core::text::equals_ignore_ascii_case(*bundle_id, identifier);
}

bool AppInventoryQuery::matches_display_name(std::string_view display_name) const {
  if (const auto* contains = std::get_if<Contains>(&name)) {
    const std::string needle = search_text::normalize(contains->text);
    if (needle.empty()) return true;
    return search_text::normalize(display_name).find(needle) != std::string::npos;
  }
  if (const auto* exact = std::get_if<Exact>(&name))
    return app_name_matches(display_name, exact->name);
  return true;
}

void sort_apps(std::vector<AppInfo>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const AppInfo& a, const AppInfo& b) {
    const std::string x = vok_core::text::ascii_lower(a.name);
    const std::string y = vok_core::text::ascii_lower(b.name);
    if (x != y) return x < y;
    return a.pid < b.pid;
  });
}

void sort_displays(std::vector<DisplayInfo>& displays) {
  const auto number = [](const DisplayInfo& d) {
    std::uint64_t n = 0;
    for (const char c : d.id) {
      if (c < '0' || c > '9') return std::numeric_limits<std::uint64_t>::max();
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::stable_sort(displays.begin(), displays.end(),
                   [&](const DisplayInfo& a, const DisplayInfo& b) {
                     if (a.is_main != b.is_main) return a.is_main;
                     return number(a) < number(b);
                   });
}

json::Value app_summary(const AppInfo& app) {
  json::Value v = {{"name", app.name}, {"pid", app.pid}, {"process_instance", nullptr}};
  if (app.process_instance) v["process_instance"] = *app.process_instance;
  return v;
}

json::Value window_summary(const WindowInfo& window) {
  json::Value v = {{"id", window.id},
                   {"title", window.title},
                   {"is_focused", window.is_focused},
                   {"visible", nullptr}};
  if (window.visible) v["visible"] = *window.visible;
  return v;
}

Result<void> verify_notification_identity(std::uint64_t index,
                                          const std::optional<NotificationIdentity>& expected,
                                          const NotificationInfo& listed) {
  if (!expected) return {};
  const bool app = expected->app_name && !expected->app_name->empty();
  const bool title = expected->title && !expected->title->empty();
  if (!app && !title) return {};
  if ((expected->app_name && *expected->app_name != listed.app_name) ||
      (expected->title && *expected->title != listed.title)) {
    return std::unexpected(
        AdapterError(
            ErrorCode::notification_not_found,
            fmt::format("Notification at index {} no longer matches its expected identity", index))
            .with_suggestion("Run list-notifications again and retry with the freshly-observed "
                             "index"));
  }
  return {};
}

std::optional<PngSize> parse_png_dimensions(std::string_view bytes) {
  constexpr std::size_t kMaxBytes = 67'108'864;
  if (bytes.size() < 33 || bytes.size() > kMaxBytes) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (std::size_t i = 0; i < 8; ++i)
    if (byte(i) != kSignature[i]) return std::nullopt;
  if (byte(8) != 0 || byte(9) != 0 || byte(10) != 0 || byte(11) != 13) return std::nullopt;
  if (bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const auto be32 = [&](std::size_t i) {
    return (std::uint32_t{byte(i)} << 24) | (std::uint32_t{byte(i + 1)} << 16) |
           (std::uint32_t{byte(i + 2)} << 8) | std::uint32_t{byte(i + 3)};
  };
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  if (width == 0 || height == 0) return std::nullopt;
  if (std::uint64_t{width} * height > kMaxBytes) return std::nullopt;
  const unsigned depth = byte(24);
  const unsigned colour = byte(25);
  bool allowed = false;
  switch (colour) {
    case 0:
      allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      allowed = depth == 8 || depth == 16;
      break;
    default:
      allowed = false;
  }
  if (!allowed) return std::nullopt;
  if (byte(26) != 0 || byte(27) != 0 || byte(28) > 1) return std::nullopt;
  return PngSize{width, height};
}

Result<void> validate_mouse_click_count(std::uint32_t count) {
  if (count >= 1 && count <= 100) return {};
  return std::unexpected(
      AdapterError(ErrorCode::invalid_args, "Mouse click count must be between 1 and 100")
          .with_delivery(DeliveryDisposition::not_delivered));
}

}  // namespace drovik_core
