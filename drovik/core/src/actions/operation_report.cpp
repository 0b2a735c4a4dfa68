// Operation report builders.
#include "drovik_core/actions/operation_report.hpp"

#include <cmath>

#include "util/json_value.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

ActionStep step(std::string_view label, StepMechanism mechanism, bool verified) {
  ActionStep s = ActionStep::succeeded(std::string(label)).by(mechanism);
  if (verified) s.verified = true;
  return s;
}

std::string_view pointer_action(MouseEventKind::Type t) {
  switch (t) {
    case MouseEventKind::Type::move:
      return "mouse-move";
    case MouseEventKind::Type::down:
      return "mouse-down";
    case MouseEventKind::Type::up:
      return "mouse-up";
    case MouseEventKind::Type::click:
      return "mouse-click";
    case MouseEventKind::Type::wheel:
      return "mouse-wheel";
  }
  return "mouse-move";
}

std::string_view pointer_label(MouseEventKind::Type t) {
  switch (t) {
    case MouseEventKind::Type::move:
      return "pointer_move";
    case MouseEventKind::Type::down:
      return "pointer_down";
    case MouseEventKind::Type::up:
      return "pointer_up";
    case MouseEventKind::Type::click:
      return "pointer_click";
    case MouseEventKind::Type::wheel:
      return "pointer_wheel";
  }
  return "pointer_move";
}

}  // namespace

std::string_view WindowOp::action_name() const {
  switch (op.index()) {
    case 0:
      return "resize-window";
    case 1:
      return "move-window";
    case 2:
      return "minimize";
    case 3:
      return "maximize";
    default:
      return "restore";
  }
}

std::string_view WindowOp::step_label() const {
  switch (op.index()) {
    case 0:
      return "window_resize";
    case 1:
      return "window_move";
    case 2:
      return "window_minimize";
    case 3:
      return "window_maximize";
    default:
      return "window_restore";
  }
}

json::Value WindowReadback::details() const {
  json::Value v = {{"verification_scope", scope}};
  v["tolerance"] = std::isfinite(tolerance) ? json::Value(tolerance) : json::Value(nullptr);
  if (!unit) return json::Value{{"verification_scope", scope}};
  v["unit"] = *unit;
  return v;
}

OperationReport OperationReport::pointer_dispatched(const MouseEvent& event, bool verified) {
  ActionResult r = ActionResult::named(std::string(pointer_action(event.kind.type)));
  r.steps.push_back(
      step(pointer_label(event.kind.type), StepMechanism::physical_synthetic, verified));
  if (verified) {
    r.details = json::Value{{"verification_scope", "pointer_position"}};
    r.disposition = DeliverySemantics::delivered_verified;
  }
  return {std::move(r), OperationTarget{OperationTarget::Pointer{event.point}}};
}

OperationReport OperationReport::drag_dispatched(const DragRequest& drag) {
  ActionResult r = ActionResult::named("drag");
  r.steps.push_back(step("pointer_drag", StepMechanism::physical_synthetic, false));
  return {std::move(r), OperationTarget{OperationTarget::Drag{drag.from, drag.to}}};
}

OperationReport OperationReport::clipboard_written(std::string action, bool verified) {
  ActionResult r = ActionResult::named(std::move(action));
  r.steps.push_back(step("clipboard_write", StepMechanism::semantic_api, verified));
  if (verified) {
    r.details = json::Value{{"verification_scope", "clipboard_content"}};
    r.disposition = DeliverySemantics::delivered_verified;
  }
  return {std::move(r), OperationTarget{OperationTarget::Clipboard{}}};
}

OperationReport OperationReport::app_exited(OperationTarget target) {
  ActionResult r = ActionResult::named("close-app");
  r.steps.push_back(step("terminate_request", StepMechanism::semantic_api, false));
  r.steps.push_back(step("process_exit", StepMechanism::semantic_api, true));
  r.details = json::Value{{"evidence", "process_instance_exited"}};
  r.disposition = DeliverySemantics::delivered_verified;
  return {std::move(r), std::move(target)};
}

OperationReport OperationReport::app_already_gone(OperationTarget target) {
  ActionResult r = ActionResult::named("close-app");
  r.details = json::Value{{"evidence", "process_instance_not_running"}};
  r.disposition = DeliverySemantics::not_delivered;
  return {std::move(r), std::move(target)};
}

OperationReport OperationReport::window_operation(OperationTarget target, const WindowOp& op,
                                                  const std::optional<WindowReadback>& readback) {
  ActionResult r = ActionResult::named(std::string(op.action_name()));
  r.steps.push_back(step(op.step_label(), StepMechanism::semantic_api, readback.has_value()));
  if (readback) {
    r.details = readback->details();
    r.disposition = DeliverySemantics::delivered_verified;
  }
  return {std::move(r), std::move(target)};
}

OperationReport OperationReport::with_identity_note() && {
  json::Value* d = result.details_object();
  if (!d) {
    result.details = json::Value::object();
    d = result.details_object();
  }
  (*d)["target_identity"] = "process_instance_unavailable";
  return std::move(*this);
}

AdapterError with_failure_evidence(AdapterError error, const OperationTarget& target,
                                   const ActionStep& step) {
  json::Value details = json::Value::object();
  if (const json::Value* d = error.details()) {
    if (!d->is_object()) return error;
    details = *d;
  }
  if (!details.contains("target")) details["target"] = to_json(target);
  if (error.delivery() == DeliveryDisposition::delivered_unverified && !details.contains("steps")) {
    ActionStep s = step;
    s.verified = false;
    details["steps"] = json::Value::array({detail::to_json_value(s)});
  }
  error = std::move(error).with_details(std::move(details));
  return error;
}

Result<OperationReport> OperationReport::from_close_dispatch(const AppInfo& app,
                                                             const Result<bool>& exited) {
  auto target = OperationTarget::for_app(app);
  if (exited) {
    if (target) return *exited ? app_exited(*target) : app_already_gone(*target);
    OperationTarget fallback{OperationTarget::App{app.name, ProcessIdentity{app.pid, ""}}};
    return (*exited ? app_exited(fallback) : app_already_gone(fallback)).with_identity_note();
  }
  if (!target) return std::unexpected(exited.error());
  return std::unexpected(with_failure_evidence(
      exited.error(), *target,
      ActionStep::succeeded("terminate_request").by(StepMechanism::semantic_api)));
}

Result<OperationReport> OperationReport::from_window_dispatch(
    const WindowInfo& window, const WindowOp& op, const std::optional<WindowReadback>& readback,
    const Result<void>& dispatch) {
  auto target = OperationTarget::for_window(window);
  if (dispatch) {
    if (target) return window_operation(*target, op, readback);
    OperationTarget fallback{
        OperationTarget::Window{window.id, window.title, ProcessIdentity{window.pid, ""}}};
    return window_operation(fallback, op, readback).with_identity_note();
  }
  if (!target) return std::unexpected(dispatch.error());
  return std::unexpected(with_failure_evidence(
      dispatch.error(), *target,
      ActionStep::succeeded(std::string(op.step_label())).by(StepMechanism::semantic_api)));
}

}  // namespace drovik_core
