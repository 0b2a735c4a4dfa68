// Application and window lookup.
#include "drovik_core/observe/lookup.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"

namespace drovik_core {

Result<std::vector<AppInfo>> exact_apps(InventoryOps& inventory, std::string_view name,
                                        const Deadline& deadline) {
  AppInventory found =
      VOK_TRY(inventory.query_app_inventory(AppInventoryQuery::exact(std::string(name)), deadline));
  if (!found.skipped.empty()) {
    json::Value skipped = json::Value::array();
    for (const auto& s : found.skipped) skipped.push_back(*s);
    return std::unexpected(errors::app_unresponsive(name).with_details(
        json::Value{{"kind", "app_inventory_incomplete"}, {"skipped", std::move(skipped)}}));
  }
  return std::move(found.apps);
}

Result<void> reject_incomplete_app_identity(const std::vector<AppInfo>& apps,
                                            std::string_view requested) {
  std::size_t incomplete = 0;
  for (const AppInfo& a : apps)
    if (!a.process_instance || a.process_instance->empty()) ++incomplete;
  if (incomplete == 0) return {};
  return std::unexpected(
      AdapterError(
          ErrorCode::action_not_supported,
          fmt::format("Application inventory for '{}' has incomplete process identity", requested))
          .with_details(json::Value{{"candidate_count", apps.size()},
                                    {"incomplete_identity_count", incomplete}}));
}

Result<AppInfo> select_unique_app(const std::vector<AppInfo>& apps, std::string_view requested) {
  VOK_TRY(reject_incomplete_app_identity(apps, requested));
  if (apps.empty())
    return std::unexpected(
        AdapterError(
            ErrorCode::app_not_found,
            fmt::format("Application '{}' was not found with exact process identity", requested))
            .with_suggestion("Application name as reported by list-apps")
            .with_delivery(DeliveryDisposition::not_delivered));
  if (apps.size() == 1) return apps.front();
  std::vector<ProcessId> pids;
  json::Value summaries = json::Value::array();
  for (std::size_t i = 0; i < apps.size(); ++i) {
    pids.push_back(apps[i].pid);
    if (i < 10) summaries.push_back(app_summary(apps[i]));
  }
  json::Value details = {{"candidate_count", apps.size()},
                         {"candidate_pids", pid_list_json(pids)},
                         {"candidate_summaries_truncated", apps.size() > 10},
                         {"candidates", std::move(summaries)}};
  return std::unexpected(errors::ambiguous_process_target_with_details(
      fmt::format("Multiple application instances matched '{}'", requested), pids,
      std::move(details)));
}

Result<AppInfo> resolve_app(const std::optional<std::string>& name, InventoryOps& inventory,
                            const Deadline& deadline) {
  if (name) {
    const auto apps = VOK_TRY(exact_apps(inventory, *name, deadline));
    return select_unique_app(apps, *name);
  }
  const auto windows = VOK_TRY(inventory.list_windows(WindowQuery{std::nullopt, true}, deadline));
  if (windows.size() == 1) return resolve_app_owning(windows.front(), inventory, deadline);
  if (windows.size() > 1)
    return std::unexpected(
        errors::ambiguous_target("A unique focused window is required when --app is omitted")
            .with_details(json::Value{{"focused_window_count", windows.size()}}));
  return std::unexpected(AdapterError(ErrorCode::app_not_found,
                                      "No focused application was found when --app was omitted")
                             .with_delivery(DeliveryDisposition::not_delivered));
}

Result<AppInfo> resolve_app_owning(const WindowInfo& window, InventoryOps& inventory,
                                   const Deadline& deadline) {
  if (!window.process_instance || window.process_instance->empty())
    return std::unexpected(
        AdapterError(ErrorCode::action_not_supported, "Window has no process-instance identity"));
  const auto apps = VOK_TRY(exact_apps(inventory, window.app_name, deadline));
  std::vector<AppInfo> same_pid;
  for (const AppInfo& a : apps)
    if (a.pid == window.pid) same_pid.push_back(a);
  VOK_TRY(reject_incomplete_app_identity(same_pid, window.app_name));
  std::vector<AppInfo> same_instance;
  for (const AppInfo& a : same_pid)
    if (a.process_instance == window.process_instance) same_instance.push_back(a);
  return select_unique_app(same_instance, window.app_name);
}

namespace {

AdapterError raised(AdapterError e) {
  e.raise_delivery_to_not_delivered();
  return e;
}

}  // namespace

Result<WindowInfo> select_window(const std::vector<WindowInfo>& windows, AdapterError not_found,
                                 std::string_view ambiguous_message) {
  if (windows.size() == 1) return windows.front();
  if (windows.empty()) return std::unexpected(raised(std::move(not_found)));
  std::vector<WindowInfo> left = windows;
  const auto keep = [&](auto pred) {
    std::vector<WindowInfo> kept;
    for (const auto& w : left)
      if (pred(w)) kept.push_back(w);
    return kept;
  };
  const auto visible = keep([](const WindowInfo& w) { return w.visible == true; });
  if (!visible.empty()) {
    left = visible;
    if (left.size() == 1) return left.front();
  }
  const auto focused = keep([](const WindowInfo& w) { return w.is_focused; });
  if (focused.size() == 1) return focused.front();
  const auto accessible = keep([](const WindowInfo& w) { return w.accessible; });
  if (!accessible.empty()) {
    left = accessible;
    if (left.size() == 1) return left.front();
  }
  json::Value summaries = json::Value::array();
  for (std::size_t i = 0; i < left.size() && i < 10; ++i)
    summaries.push_back(window_summary(left[i]));
  return std::unexpected(
      AdapterError(ErrorCode::ambiguous_target, std::string(ambiguous_message))
          .with_suggestion("Run 'list-windows' and retry with --window-id <id>.")
          .with_delivery(DeliveryDisposition::not_delivered)
          .with_details(json::Value{{"candidate_count", left.size()},
                                    {"candidate_summaries_truncated", left.size() > 10},
                                    {"candidates", std::move(summaries)}}));
}

Result<WindowInfo> select_surface_owner(const std::vector<WindowInfo>& windows,
                                        AdapterError not_found) {
  if (windows.empty()) return std::unexpected(raised(std::move(not_found)));
  for (const auto& w : windows)
    if (w.is_focused) return w;
  for (const auto& w : windows)
    if (w.visible == true) return w;
  return windows.front();
}

}  // namespace drovik_core
