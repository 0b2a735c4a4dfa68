// Operation targets and their JSON form.
#include "drovik_core/system/operation_target.hpp"

#include <fmt/format.h>

#include "util/json_value.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

AdapterError no_token(std::string_view what) {
  return AdapterError(
             ErrorCode::internal,
             fmt::format("The {} has no process instance token to report as the target", what))
      .with_delivery(DeliveryDisposition::not_delivered);
}

constexpr auto kWindow = json::record<OperationTarget::Window>(
    "struct variant OperationTarget::Window", json::field("id", &OperationTarget::Window::id),
    json::field("title", &OperationTarget::Window::title),
    json::field("process", &OperationTarget::Window::process));
constexpr auto kApp = json::record<OperationTarget::App>(
    "struct variant OperationTarget::App", json::field("name", &OperationTarget::App::name),
    json::field("process", &OperationTarget::App::process));
constexpr auto kPointer =
    json::record<OperationTarget::Pointer>("struct variant OperationTarget::Pointer",
                                           json::field("point", &OperationTarget::Pointer::point));
constexpr auto kDrag = json::record<OperationTarget::Drag>(
    "struct variant OperationTarget::Drag", json::field("from", &OperationTarget::Drag::from),
    json::field("to", &OperationTarget::Drag::to));
constexpr auto kClipboard =
    json::record<OperationTarget::Clipboard>("struct variant OperationTarget::Clipboard");

using Target = std::variant<OperationTarget::Window, OperationTarget::App, OperationTarget::Pointer,
                            OperationTarget::Drag, OperationTarget::Clipboard>;

constexpr auto kTarget = json::tagged<Target>(
    "enum OperationTarget", "kind", json::variant<OperationTarget::Window>("window", kWindow),
    json::variant<OperationTarget::App>("app", kApp),
    json::variant<OperationTarget::Pointer>("pointer", kPointer),
    json::variant<OperationTarget::Drag>("drag", kDrag),
    json::variant<OperationTarget::Clipboard>("clipboard", kClipboard));

}  // namespace

Result<OperationTarget> OperationTarget::for_window(const WindowInfo& w) {
  if (!w.process_instance || w.process_instance->empty())
    return std::unexpected(no_token("window"));
  return OperationTarget{Window{w.id, w.title, ProcessIdentity{w.pid, *w.process_instance}}};
}

Result<OperationTarget> OperationTarget::for_app(const AppInfo& a) {
  if (!a.process_instance || a.process_instance->empty())
    return std::unexpected(no_token("application"));
  return OperationTarget{App{a.name, ProcessIdentity{a.pid, *a.process_instance}}};
}

json::Status json_write(json::Writer& w, const OperationTarget& v) {
  return kTarget.write(w, v.target);
}
json::Status json_read(const json::In& in, OperationTarget& out) {
  return kTarget.read(in, out.target);
}

json::Value to_json(const OperationTarget& target) {
  return detail::to_json_value(target);
}

}  // namespace drovik_core
