// The browser view kinds: the person's own view of a browser page beside a chat, one per chat
// (the surface of the owner "person:" and the chat's session), watched through snapshots and
// driven with pointer, wheel, key and text input. Each kind forwards one call to the surface
// of the browser service the agents' browser tool runs on; without that service every kind
// answers "Chromium is not available on that computer".
#include <array>

#include "conversations.hpp"
#include "resource/call.hpp"
#include "vok_browser/service.hpp"
#include "vok_browser/surface.hpp"

namespace vok_host::resource {

namespace {

using vok_browser::Surface;

// A JSON number of any kind as a double, else `fallback`.
double number_param(const Value& input, std::string_view key, double fallback) {
  const Value& v = param(input, key);
  return v.is_number() ? v.get<double>() : fallback;
}

std::uint32_t pixels(const Value& input, std::string_view key, std::uint64_t fallback) {
  return static_cast<std::uint32_t>(unsigned_param(input, key).value_or(fallback));
}

Result<Value> answered(const vok_browser::Status& status) {
  if (!status) return fail(status.error().message());
  return Value::object();
}

// The chat's surface, or the refusal when the host has no browser service.
Result<Surface> surface_of(const Context& x, const Call& call) {
  const auto& service = x.resources().browser_service();
  if (!service) return fail("Chromium is not available on that computer");
  return service->surface(call.ref.location.session);
}

Result<Value> browser_open_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.open(text_param(call.input, "url"), cancel));
}

Result<Value> browser_snapshot_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  auto shot =
      s.snapshot(pixels(call.input, "width", 1280), pixels(call.input, "height", 900), cancel);
  if (!shot) return fail(shot.error().message());
  return shot->to_json();
}

Result<Value> browser_resize_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.resize(pixels(call.input, "width", 1280), pixels(call.input, "height", 900),
                           number_param(call.input, "scale", 1.0), cancel));
}

Result<Value> browser_pointer_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  const Value& in = call.input;
  const Value& button = param(in, "button");
  return answered(s.pointer(
      text_param(in, "event"), number_param(in, "x", 0), number_param(in, "y", 0),
      button.is_string() ? button.get_ref<const std::string&>() : std::string_view("none"),
      static_cast<std::uint8_t>(unsigned_param(in, "clicks").value_or(1)), cancel));
}

Result<Value> browser_key_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  const Value& in = call.input;
  return answered(s.key(text_param(in, "event"), text_param(in, "key"), text_param(in, "code"),
                        static_cast<std::uint8_t>(unsigned_param(in, "modifiers").value_or(0)),
                        cancel));
}

Result<Value> browser_text_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.text(text_param(call.input, "text"), cancel));
}

Result<Value> browser_wheel_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  const Value& in = call.input;
  return answered(s.wheel(number_param(in, "x", 0), number_param(in, "y", 0),
                          number_param(in, "dx", 0), number_param(in, "dy", 0), cancel));
}

Result<Value> browser_back_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.back(cancel));
}

Result<Value> browser_reload_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.reload(cancel));
}

Result<Value> browser_stop_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.stop(cancel));
}

Result<Value> browser_close_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.close(cancel));
}

}  // namespace

std::span<const KindRow> browser_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::BrowserOpen).owner().by(&browser_open_kind),
      kind_row(OperationKind::BrowserSnapshot).owner().by(&browser_snapshot_kind),
      kind_row(OperationKind::BrowserNavigate).owner().by(&browser_open_kind),
      kind_row(OperationKind::BrowserResize).owner().by(&browser_resize_kind),
      kind_row(OperationKind::BrowserPointer).owner().by(&browser_pointer_kind),
      kind_row(OperationKind::BrowserKey).owner().by(&browser_key_kind),
      kind_row(OperationKind::BrowserText).owner().by(&browser_text_kind),
      kind_row(OperationKind::BrowserWheel).owner().by(&browser_wheel_kind),
      kind_row(OperationKind::BrowserBack).owner().by(&browser_back_kind),
      kind_row(OperationKind::BrowserReload).owner().by(&browser_reload_kind),
      kind_row(OperationKind::BrowserStop).owner().by(&browser_stop_kind),
      kind_row(OperationKind::BrowserClose).owner().by(&browser_close_kind),
  });
  return kRows;
}

}  // namespace vok_host::resource
