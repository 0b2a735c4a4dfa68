// What a system operation that does not act on an element ref aimed at: a window or an
// application with the exact process instance it belonged to, a screen point, a drag or the
// clipboard. A window or application whose instance token is unknown cannot be a target.
#pragma once

#include <string>
#include <variant>

#include "drovik_core/system/records.hpp"

namespace drovik_core {

struct OperationTarget {
  struct Window {
    std::string id;
    std::string title;
    ProcessIdentity process;
  };
  struct App {
    std::string name;
    ProcessIdentity process;
  };
  struct Pointer {
    Point point;
  };
  struct Drag {
    Point from;
    Point to;
  };
  struct Clipboard {};
  std::variant<Window, App, Pointer, Drag, Clipboard> target;

  // INTERNAL "The window has no process instance token to report as the target" (delivery
  // "not_delivered") when the token is absent or empty.
  static Result<OperationTarget> for_window(const WindowInfo& window);
  static Result<OperationTarget> for_app(const AppInfo& app);
};

// {"kind": "window"|"app"|"pointer"|"drag"|"clipboard", then the kind's fields}.
VOK_JSON_CODEC(OperationTarget);
json::Value to_json(const OperationTarget& target);

}  // namespace drovik_core
