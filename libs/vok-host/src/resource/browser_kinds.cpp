// The browser view kinds: the person's own view of a browser page beside a chat, one per chat
// (the surface of the owner "person:" and the chat's session), watched through snapshots and
// driven with pointer, wheel, key and text input, from the desktop page or a paired client.
// Each kind forwards one call to the surface of the browser service the agents' browser tool
// runs on; without that service every kind answers "Chromium is not available on that
// computer".
#include <array>

#include "context.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "vok_browser/service.hpp"
#include "vok_browser/surface.hpp"
#include "vok_browser/surface_records.hpp"
#include "vok_host/answers.hpp"

namespace vok_host::resource {

namespace {

using vok_browser::Surface;

std::uint32_t pixels(const std::optional<std::uint64_t>& count, std::uint64_t fallback) {
  return static_cast<std::uint32_t>(count.value_or(fallback));
}

Result<Value> answered(const vok_browser::Status& status) {
  if (!status) return fail(status.error().message());
  return answers::done();
}

// The chat's surface, or the refusal when the host has no browser service.
Result<Surface> surface_of(const Context& x, const Call& call) {
  const auto& service = x.resources().browser_service();
  if (!service) return fail("Chromium is not available on that computer");
  return service->surface(call.ref.location.session);
}

// "browser_open" and "browser_navigate": the address.
struct BrowserUrlInput {
  std::string url;
};
constexpr auto kBrowserUrlInput =
    params::record<BrowserUrlInput>(params::field("url", &BrowserUrlInput::url));

Result<Value> browser_open_kind(const Context& x, const Call& call, const BrowserUrlInput& input,
                                const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.open(input.url, cancel));
}

// "browser_snapshot" and "browser_resize": the view's size in pixels (1280 by 900 when not
// given) and, for a resize, its scale (1).
struct BrowserSizeInput {
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<double> scale;
};
constexpr auto kBrowserSizeInput =
    params::record<BrowserSizeInput>(params::field("width", &BrowserSizeInput::width),
                                     params::field("height", &BrowserSizeInput::height),
                                     params::field("scale", &BrowserSizeInput::scale));

Result<Value> browser_snapshot_kind(const Context& x, const Call& call,
                                    const BrowserSizeInput& input, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  auto shot = s.snapshot(pixels(input.width, 1280), pixels(input.height, 900), cancel);
  if (!shot) return fail(shot.error().message());
  return shot->to_json();
}

Result<Value> browser_resize_kind(const Context& x, const Call& call, const BrowserSizeInput& input,
                                  const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.resize(pixels(input.width, 1280), pixels(input.height, 900),
                           input.scale.value_or(1.0), cancel));
}

// "browser_pointer": the event at a point, its button ("none") and clicks (1).
struct BrowserPointerInput {
  std::string event;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> button;
  std::optional<std::uint64_t> clicks;
};
constexpr auto kBrowserPointerInput = params::record<BrowserPointerInput>(
    params::field("event", &BrowserPointerInput::event),
    params::field("x", &BrowserPointerInput::x), params::field("y", &BrowserPointerInput::y),
    params::field("button", &BrowserPointerInput::button),
    params::field("clicks", &BrowserPointerInput::clicks));

Result<Value> browser_pointer_kind(const Context& x, const Call& call,
                                   const BrowserPointerInput& in, const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.pointer(in.event, in.x.value_or(0), in.y.value_or(0),
                            in.button ? std::string_view(*in.button) : std::string_view("none"),
                            static_cast<std::uint8_t>(in.clicks.value_or(1)), cancel));
}

// "browser_key": the key event, its key, code and modifiers.
struct BrowserKeyInput {
  std::string event;
  std::string key;
  std::string code;
  std::optional<std::uint64_t> modifiers;
};
constexpr auto kBrowserKeyInput = params::record<BrowserKeyInput>(
    params::field("event", &BrowserKeyInput::event), params::field("key", &BrowserKeyInput::key),
    params::field("code", &BrowserKeyInput::code),
    params::field("modifiers", &BrowserKeyInput::modifiers));

Result<Value> browser_key_kind(const Context& x, const Call& call, const BrowserKeyInput& in,
                               const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.key(in.event, in.key, in.code,
                        static_cast<std::uint8_t>(in.modifiers.value_or(0)), cancel));
}

// "browser_text": the text typed.
struct BrowserTextInput {
  std::string text;
};
constexpr auto kBrowserTextInput =
    params::record<BrowserTextInput>(params::field("text", &BrowserTextInput::text));

Result<Value> browser_text_kind(const Context& x, const Call& call, const BrowserTextInput& in,
                                const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(s.text(in.text, cancel));
}

// "browser_wheel": the point and the distances.
struct BrowserWheelInput {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> dx;
  std::optional<double> dy;
};
constexpr auto kBrowserWheelInput = params::record<BrowserWheelInput>(
    params::field("x", &BrowserWheelInput::x), params::field("y", &BrowserWheelInput::y),
    params::field("dx", &BrowserWheelInput::dx), params::field("dy", &BrowserWheelInput::dy));

Result<Value> browser_wheel_kind(const Context& x, const Call& call, const BrowserWheelInput& in,
                                 const CancelToken& cancel) {
  Surface s = VOK_TRY(surface_of(x, call));
  return answered(
      s.wheel(in.x.value_or(0), in.y.value_or(0), in.dx.value_or(0), in.dy.value_or(0), cancel));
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
      kind_row(OperationKind::BrowserOpen)
          .device()
          .by(inputs::reads<kBrowserUrlInput, &browser_open_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserSnapshot)
          .device()
          .by(inputs::reads<kBrowserSizeInput, &browser_snapshot_kind>)
          .returns(answers::shape<vok_browser::records::kSnapshot>),
      kind_row(OperationKind::BrowserNavigate)
          .device()
          .by(inputs::reads<kBrowserUrlInput, &browser_open_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserResize)
          .device()
          .by(inputs::reads<kBrowserSizeInput, &browser_resize_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserPointer)
          .device()
          .by(inputs::reads<kBrowserPointerInput, &browser_pointer_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserKey)
          .device()
          .by(inputs::reads<kBrowserKeyInput, &browser_key_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserText)
          .device()
          .by(inputs::reads<kBrowserTextInput, &browser_text_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserWheel)
          .device()
          .by(inputs::reads<kBrowserWheelInput, &browser_wheel_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserBack)
          .device()
          .by(inputs::none<&browser_back_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserReload)
          .device()
          .by(inputs::none<&browser_reload_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserStop)
          .device()
          .by(inputs::none<&browser_stop_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::BrowserClose)
          .device()
          .by(inputs::none<&browser_close_kind>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host::resource
