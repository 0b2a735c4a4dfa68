// Headed focus of the ref's source window.
#include "drovik_core/perform/headed_focus.hpp"

#include "vok_core/json/value.hpp"

namespace drovik_core::headed_focus {

Result<std::string> required_text(const std::optional<std::string>& text, const char* message) {
  if (text && !text->empty()) return *text;
  return std::unexpected(AdapterError(ErrorCode::action_not_supported, message)
                             .with_details(json::Value{{"physical_delivery_started", false}}));
}

AppResult<WindowInfo> focus_entry_window(const RefEntry& entry, const Platform& platform,
                                         const CommandContext& context, const Deadline& deadline) {
  auto instance = required_text(entry.process_instance,
                                "Headed input requires target process-instance identity");
  if (!instance) return std::unexpected(AppError(instance.error()));
  auto id =
      required_text(entry.source.window_id, "Headed input requires an exact source window id");
  if (!id) return std::unexpected(AppError(id.error()));
  WindowInfo requested;
  requested.id = *id;
  requested.title = entry.source.window_title.value_or("");
  requested.app_name = entry.source.app.value_or("");
  requested.process_instance = *instance;
  requested.accessible = true;
  requested.pid = entry.pid;
  return focus_exact_window(requested, platform, context, deadline);
}

AppResult<WindowInfo> focus_exact_window(const WindowInfo& requested, const Platform& platform,
                                         const CommandContext& context, const Deadline& deadline) {
  auto live = platform.windows.resolve_window_strict(requested, deadline);
  if (!live) return std::unexpected(AppError(live.error()));
  if (live->id != requested.id || live->pid != requested.pid ||
      live->process_instance != requested.process_instance)
    return std::unexpected(AppError(
        errors::stale_ref_because("Headed target window belongs to a different process instance")));
  if (auto focused = platform.windows.focus_window(*live, deadline); !focused)
    return std::unexpected(AppError(focused.error()));
  const WindowInfo window = *live;
  VOK_TRY(context.trace.emit_lazy(
      "input.focus_window", context.session_id,
      [&] {
        return json::Value{{"pid", window.pid}, {"window_id", window.id}, {"ok", true}};
      },
      deadline));
  return window;
}

}  // namespace drovik_core::headed_focus
