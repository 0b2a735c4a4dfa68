// The computer tool's native side as the tool sees it: the `Screen` interface, the records it
// answers (apps, looks with their elements and native controls, pictures, frames, menus) and
// the operation permit that binds one operation's native work to the person's authority.
//
// Every failure of a `Screen` operation is the tool's error, a text meant for the model
// (`AdapterError::Tool`); the tool passes it on unchanged. Texts about delivery end with
// " [delivery=<DeliveryDisposition>]".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/error.hpp"

namespace vok_computer {

// A result whose failure is a text for the model.
template <class T>
using Text = vok_core::Expected<T, std::string>;

// What a `Screen` operation answers: a failure is the tool's error.
template <class T>
using Answer = vok_tools::Result<T>;

// The tool's error of a text for the model.
inline vok_tools::AdapterError tool_error(std::string text) {
  return vok_tools::AdapterError::Tool{std::move(text)};
}

// The text for the model of a screen's failure: a tool error's own text, any other error as
// it reads.
inline std::string text_of(const vok_tools::AdapterError& error) {
  const auto* tool = error.get<vok_tools::AdapterError::Tool>();
  return tool ? tool->text : error.message();
}

// A screen's answer as a result of a text, for the roads that join it with the message safety
// record's results.
template <class T>
Text<T> as_text(Answer<T> answer) {
  if (!answer) return std::unexpected(text_of(answer.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

// A result of a text as a screen's answer, its failure the tool's error of that text.
template <class T>
Answer<T> as_answer(Text<T> text) {
  if (!text) return std::unexpected(tool_error(std::move(text.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*text);
  }
}

// A screen rectangle in points, origin top-left; JSON {"x", "y", "w", "h"}.
struct Frame {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};
vok_core::json::Value to_json(const Frame& frame);

struct App {
  std::string name;
  std::int32_t pid = 0;
  bool frontmost = false;
};

struct WindowMetadata {
  std::string app;
  std::string title;
  std::optional<std::string> window;
};

// One element of a look; `ref` is its position in the look's list counting from 1.
struct Element {
  std::uint64_t ref = 0;
  std::string role;  // lower-case words: "button", "text field", "menu item"
  std::string name;
  std::optional<std::string> value;
  bool disabled = false;
  bool selected = false;
  std::optional<std::string> identifier;
  std::optional<std::string> description;
  bool focused = false;
  std::optional<Frame> frame;
};

// The permit one operation runs under: it holds while `alive` is true and `epoch` still has
// the value the operation was made at. Taking the computer back moves the epoch. `cancel` is
// the waiting caller's: a wait for the native side ends when it fires (the caller's own
// cancellation clears `alive` as well, ComputerService::blocking).
struct OperationPermit {
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t expected = 0;
  vok_os::sync::CancelToken cancel = vok_os::sync::CancelToken::never();

  // "the Computer operation was canceled before dispatch" once it no longer holds.
  Text<void> check() const;
};

class Screen;

// How a click presses: once, twice (opens), with the secondary button (shows a menu), or three
// times (selects a line or a paragraph).
enum class ClickKind : std::uint8_t { single, twice, secondary, triple };

// An element's whole text replaced (empty clears it); never submits.
struct ReplaceText {
  std::string text;
};

// What is done to an element of a look: a click, or its text replaced.
using ControlAct = std::variant<ClickKind, ReplaceText>;

// The native handle of one element of a look. It is acted on through a screen
// (`Screen::act`), under that screen's operation permit.
class Control {
 public:
  virtual ~Control() = default;
  // The element's frame as the look saw it.
  virtual std::optional<Frame> frame() const = 0;

 private:
  friend class Screen;
  // The act itself, refused when `permit` no longer holds.
  virtual Answer<void> perform(const ControlAct& act, const OperationPermit& permit) = 0;
};

struct Look {
  std::string app;
  std::string title;
  std::string text;  // lines separated by line feeds
  std::vector<Element> elements;
  std::vector<std::shared_ptr<Control>> controls;  // one per element, same order
  std::optional<std::string> window;
};

// A PNG picture of a window scaled into a square of the asked limit.
struct Shot {
  std::string png;
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The screen point of a picture pixel.
  std::pair<double, double> to_screen(double x, double y) const;
};

struct MenuItem {
  std::string name;
  bool disabled = false;
  bool submenu = false;
  std::optional<std::string> keys;
};
// A menu walk's answer: the items of the menu the path reached, or `chosen` when the path
// ended at a command, with `chose` the names of the items clicked, in path order, spelled as
// the application shows them (empty when items are listed).
struct Menu {
  bool chosen = false;
  std::vector<std::string> chose;
  std::vector<MenuItem> items;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // A screen bound to one operation's permit (its counter and flag shared, its caller's
  // cancellation ending its waits); none when this screen cannot bind one, and the caller then
  // uses this one.
  virtual std::shared_ptr<Screen> scoped(std::shared_ptr<std::atomic<std::uint64_t>> epoch,
                                         std::uint64_t expected,
                                         std::shared_ptr<std::atomic<bool>> alive,
                                         vok_os::sync::CancelToken cancel) = 0;
  virtual OperationPermit operation_permit() = 0;
  // Does `act` to `control`, an element of a look, under this screen's permit; refused
  // without a current one.
  Answer<void> act(Control& control, const ControlAct& act);
  // None when this process may use the desktop, else the help text.
  virtual std::optional<std::string> access() = 0;
  virtual void request_access() = 0;
  virtual Answer<std::vector<App>> apps() = 0;
  virtual Answer<WindowMetadata> window_metadata(const std::string& app) = 0;
  virtual Answer<Look> look(const std::string& app) = 0;
  // Every window of `app`, looked at in one job without touching the last look (the message
  // road's re-check); `conversation` and `composer` are the recorded identities.
  virtual Answer<std::vector<Look>> recovery_looks(const std::string& app,
                                                   const std::string& window,
                                                   const std::string& conversation,
                                                   const std::string& composer) = 0;
  // Starts `app` or brings its window forward; keys and typing go to that window from then on.
  virtual Answer<void> open(const std::string& app) = 0;
  // A key combination ("ctrl+s", "return") into the window `open` brought forward, only while
  // it has the focus; with a `window` id, only when that is the window.
  virtual Answer<void> keys(const std::string& keys) = 0;
  virtual Answer<void> keys_in_window(const std::string& keys, const std::string& window) = 0;
  // Types into the focused field of the last look (or the element last acted on), when that
  // field lies in the window `open` brought forward.
  virtual Answer<void> type_text(const std::string& text) = 0;
  // The time since the person's last keyboard or mouse input; none when it cannot be read.
  virtual std::optional<std::chrono::milliseconds> since_input() = 0;
  virtual Answer<Menu> menu(const std::string& app, const std::vector<std::string>& names) = 0;
  virtual Answer<Frame> window_frame(const std::string& app) = 0;
  // Pointer input at a screen point of the window last looked at or pictured, only while that
  // window is where it was seen, in front, and the receiver of the point.
  virtual Answer<void> scroll(const Frame& area, double amount) = 0;
  virtual Answer<void> pointer(ClickKind kind, double x, double y) = 0;
  virtual Answer<Shot> capture(const std::string& app, std::uint32_t limit) = 0;
};

}  // namespace vok_computer
