// Turning what a caller named (an application name, a window id, or nothing: whatever has
// the focus) into exactly one application instance or one window, refusing rather than
// guessing when the evidence is ambiguous or incomplete: an inventory that skipped
// applications, applications without a process-instance token, or several equally good
// candidates. Ties are never broken by position.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/adapter/ops.hpp"

namespace drovik_core {

Result<std::vector<AppInfo>> exact_apps(InventoryOps& inventory, std::string_view name,
                                        const Deadline& deadline);
Result<void> reject_incomplete_app_identity(const std::vector<AppInfo>& apps,
                                            std::string_view requested);
Result<AppInfo> select_unique_app(const std::vector<AppInfo>& apps, std::string_view requested);
Result<AppInfo> resolve_app(const std::optional<std::string>& name, InventoryOps& inventory,
                            const Deadline& deadline);
Result<AppInfo> resolve_app_owning(const WindowInfo& window, InventoryOps& inventory,
                                   const Deadline& deadline);
// By visibility, then focus, then accessibility; else AMBIGUOUS_TARGET with the message.
Result<WindowInfo> select_window(const std::vector<WindowInfo>& windows, AdapterError not_found,
                                 std::string_view ambiguous_message);
// The first focused, else the first visible, else the first window; never ambiguous.
Result<WindowInfo> select_surface_owner(const std::vector<WindowInfo>& windows,
                                        AdapterError not_found);

}  // namespace drovik_core
