// Reports of operations that do not act on a ref (pointer events, drags, clipboard writes,
// closing an application, window operations), in the vocabulary of element actions: an
// ActionResult with its steps and disposition, and the OperationTarget. The platform
// performs the operation and calls one builder here, so every platform words its reports
// alike.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/input/input.hpp"
#include "drovik_core/system/operation_target.hpp"

namespace drovik_core {

struct WindowOp {
  struct Resize {
    double width;
    double height;
  };
  struct Move {
    double x;
    double y;
  };
  struct Minimize {};
  struct Maximize {};
  struct Restore {};
  std::variant<Resize, Move, Minimize, Maximize, Restore> op;

  // "resize-window", "move-window", "minimize", "maximize", "restore".
  std::string_view action_name() const;
  // "window_resize", "window_move", "window_minimize", "window_maximize", "window_restore".
  std::string_view step_label() const;
};

// The platform's read-back after a window operation.
struct WindowReadback {
  std::string scope;
  double tolerance = 0;
  std::optional<std::string> unit;

  // {"verification_scope", "tolerance", "unit"} with a unit, else {"verification_scope"}.
  json::Value details() const;
};

struct OperationReport {
  ActionResult result;
  OperationTarget target;

  static OperationReport pointer_dispatched(const MouseEvent& event, bool verified);
  static OperationReport drag_dispatched(const DragRequest& drag);
  static OperationReport clipboard_written(std::string action, bool verified);
  static OperationReport app_exited(OperationTarget target);
  static OperationReport app_already_gone(OperationTarget target);
  static OperationReport window_operation(OperationTarget target, const WindowOp& op,
                                          const std::optional<WindowReadback>& readback);
  OperationReport with_identity_note() &&;

  // The close outcome: whether the process exited, or the dispatch's error.
  static Result<OperationReport> from_close_dispatch(const AppInfo& app,
                                                     const Result<bool>& exited);
  static Result<OperationReport> from_window_dispatch(const WindowInfo& window, const WindowOp& op,
                                                      const std::optional<WindowReadback>& readback,
                                                      const Result<void>& dispatch);
};

// The target (and, when the operation may have happened, the step) added to a failed
// dispatch's details.
AdapterError with_failure_evidence(AdapterError error, const OperationTarget& target,
                                   const ActionStep& step);

}  // namespace drovik_core
