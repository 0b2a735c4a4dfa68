// The person's view: input events, snapshots, popups and closing, on the view owner's
// fresh-browser page.
#include "vok_browser/surface.hpp"

#include <algorithm>

#include "vok_browser/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/url.hpp"

namespace vok_browser {

namespace {

constexpr std::string_view kEnded = "the browser page ended; open its address again";
// 4 MiB, measured on the text Chrome returns. Screenshots arrive as base64, four characters for
// three bytes, so the JPEG itself may be about 3 MiB.
constexpr std::size_t kFrameLimit = 4'194'304;

std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace

// The "person:" prefix decides behaviour in the service: new_page() leaves out the filter for it,
// and chrome() sets ended marks by it. The spelling must stay the same in all three places.
Surface BrowserService::surface(std::string_view view_id) {
  return Surface(shared_from_this(), "person:" + std::string(view_id));
}

// Lets one action at a time work on a view; the action lasts as long as the returned Turn. It is
// taken before the service's own locks, and a wait for it can be cancelled.
Result<Surface::Turn> Surface::turn(const Token& cancel) {
  auto taken = service_->view_turn(owner_)->lock(cancel);
  if (!taken) return std::unexpected(BrowserError::cancelled());
  return std::move(*taken);
}

// Gets the view's page but reports a browser restart instead of hiding it. Say the browser dies
// and a key arrives: the first check passes, service_->page() restarts the browser and sets the
// mark, and the second check returns the ended error. Later keys stop at the first check until
// open() passes `reopen` and clears the mark.
Result<Page> Surface::page(bool reopen, const Token& cancel) {
  const auto ended = [&] {
    // Let go on return, because service_->page() locks the same mutex.
    std::lock_guard lock(service_->mutex_);
    return service_->state_.ended.contains(owner_);
  };
  if (!reopen && ended())
    return std::unexpected(BrowserError(BrowserError::Kind::ended, std::string(kEnded)));
  Page page = VOK_TRY(service_->page(owner_, Kind::fresh, cancel));
  std::lock_guard lock(service_->mutex_);
  auto& marks = service_->state_.ended;
  if (reopen) {
    if (auto it = marks.find(owner_); it != marks.end()) marks.erase(it);
  } else if (marks.contains(owner_)) {
    return std::unexpected(BrowserError(BrowserError::Kind::ended, std::string(kEnded)));
  }
  return page;
}

// Shared path for commands that take no parameters.
Status Surface::page_command(std::string_view method, const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  VOK_TRY(page.command(method, Json::object(), cancel));
  return {};
}

// The address is checked before the turn is taken, so a bad one neither starts a browser nor
// clears the ended mark.
Status Surface::open(std::string_view address, const Token& cancel) {
  auto url = vok_net::Url::parse(address);
  if (!url)
    return std::unexpected(
        BrowserError(BrowserError::Kind::invalid, "the Browser needs an http or https address"));
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(
        BrowserError(BrowserError::Kind::invalid, "the Browser opens http and https pages"));
  Page page;
  {
    // The turn covers finding the page and starting the navigation, so no other action of this
    // view falls between them. `page` is declared outside the block because settle() still needs
    // it.
    const Turn turn = VOK_TRY(this->turn(cancel));
    page = VOK_TRY(this->page(true, cancel));
    VOK_TRY(page.go(url->href(), cancel));
  }
  page.settle(cancel);  // the view's other calls go on meanwhile
  return {};
}

Status Surface::back(const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  // At the first history entry this has no effect and still succeeds.
  VOK_TRY(page.eval("history.back()", cancel));
  return {};
}

Status Surface::reload(const Token& cancel) {
  return page_command("Page.reload", cancel);
}
Status Surface::stop(const Token& cancel) {
  return page_command("Page.stopLoading", cancel);
}

// Sends one raw key event. Enter on keyDown goes out with code 13 and text "\r", on keyUp with
// code 13 and empty text; a key outside the table, such as "a", has code 0 and no text. Characters
// to be typed go through text() instead.
Status Surface::key(std::string_view type, std::string_view key, std::string_view code,
                    std::uint8_t modifiers, const Token& cancel) {
  if (type != "keyDown" && type != "keyUp" && type != "rawKeyDown")
    return std::unexpected(BrowserError(BrowserError::Kind::invalid, "unknown key event"));
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  // Windows virtual key codes for the editing and navigation keys, which pages and Chrome's own
  // editing recognise by number.
  static const std::pair<std::string_view, int> kCodes[] = {
      {"Backspace", 8}, {"Tab", 9},         {"Enter", 13},     {"Escape", 27}, {"ArrowLeft", 37},
      {"ArrowUp", 38},  {"ArrowRight", 39}, {"ArrowDown", 40}, {"Delete", 46}};
  int virtual_code = 0;
  for (const auto& [name, number] : kCodes)
    if (name == key) virtual_code = number;
  std::string text;
  // Chrome inserts the tab or line break, or submits a form, from this text; a bare key code would
  // not do it.
  if (type == "keyDown" && key == "Tab") text = "\t";
  if (type == "keyDown" && key == "Enter") text = "\r";
  Json params = Json::object();
  params["type"] = std::string(type);
  params["key"] = std::string(key);
  params["code"] = std::string(code);
  params["modifiers"] = modifiers;
  params["windowsVirtualKeyCode"] = virtual_code;
  params["nativeVirtualKeyCode"] = virtual_code;
  params["text"] = text;
  params["unmodifiedText"] = text;
  VOK_TRY(page.command("Input.dispatchKeyEvent", std::move(params), cancel));
  return {};
}

Status Surface::pointer(std::string_view type, double x, double y, std::string_view button,
                        std::uint8_t clicks, const Token& cancel) {
  // Wheel events have their own method because they need deltas, so "mouseWheel" is refused here.
  if (type != "mouseMoved" && type != "mousePressed" && type != "mouseReleased")
    return std::unexpected(BrowserError(BrowserError::Kind::invalid, "unknown pointer event"));
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  Json params = Json::object();
  params["type"] = std::string(type);
  params["x"] = x;
  params["y"] = y;
  params["button"] = std::string(button);
  // Kept within single to triple click: 0 becomes 1 and 7 becomes 3.
  params["clickCount"] = std::clamp<int>(clicks, 1, 3);
  VOK_TRY(page.command("Input.dispatchMouseEvent", std::move(params), cancel));
  return {};
}

Status Surface::wheel(double x, double y, double dx, double dy, const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  Json params = Json::object();
  params["type"] = "mouseWheel";
  params["x"] = x;
  params["y"] = y;
  params["deltaX"] = dx;
  params["deltaY"] = dy;
  VOK_TRY(page.command("Input.dispatchMouseEvent", std::move(params), cancel));
  return {};
}

// Inserts the whole string at the focus as an input method would, without key events, so text
// outside the keyboard layout works too.
Status Surface::text(std::string_view text, const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  Json params = Json::object();
  params["text"] = std::string(text);
  VOK_TRY(page.command("Input.insertText", std::move(params), cancel));
  return {};
}

// Out-of-range sizes are adjusted, not refused: 100 by 5000 at scale 3 becomes 320 by 1200 at
// scale 2. snapshot() repeats the same size bounds for what it reports, so change both together.
Status Surface::resize(std::uint32_t width, std::uint32_t height, double scale,
                       const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page page = VOK_TRY(this->page(false, cancel));
  Json params = Json::object();
  params["width"] = clamp_u32(width, 320, 1920);
  params["height"] = clamp_u32(height, 240, 1200);
  params["deviceScaleFactor"] = std::clamp(scale, 1.0, 2.0);
  params["mobile"] = false;
  VOK_TRY(page.command("Emulation.setDeviceMetricsOverride", std::move(params), cancel));
  return {};
}

// Moves the view onto a popup that its page opened, since the view shows one page. The caller must
// hold the turn. Without a context or a waiting popup the given page comes back unchanged.
Result<Page> Surface::adopt_popup(const Page& page, const Token& cancel) {
  if (!page.context) return page;
  const auto popup = page.chrome->take_popup(*page.context, page.target);
  if (!popup) return page;
  Json attach = Json::object();
  attach["targetId"] = *popup;
  attach["flatten"] = true;
  const Json attached =
      VOK_TRY(page.chrome->call("Target.attachToTarget", std::move(attach), std::nullopt, cancel));
  const auto session = attached.is_object() ? attached.find("sessionId") : attached.end();
  if (!attached.is_object() || session == attached.end() || !session->is_string())
    return std::unexpected(
        BrowserError(BrowserError::Kind::failed, "the popup gave no page session"));
  // The popup lives in the opener's context, so close_page() on it later disposes everything the
  // view opened.
  Page adopted{.session = session->get<std::string>(),
               .target = *popup,
               .context = page.context,
               .chrome = page.chrome};
  VOK_TRY(adopted.command("Page.enable", Json::object(), cancel));
  // The opener is closed after the popup has been attached and enabled; a failure up to here
  // leaves it open and still in the slot. The result of closing is ignored because the popup is
  // already usable.
  Json close = Json::object();
  close["targetId"] = page.target;
  (void)page.chrome->call("Target.closeTarget", std::move(close), std::nullopt, cancel);
  std::lock_guard lock(service_->mutex_);
  service_->state_.pages[owner_].fresh = adopted;
  return adopted;
}

// Returns the picture with address, title and loading state. `width` and `height` do not resize
// the page; they are clamped and reported back, so call resize() with the same values first.
Result<SurfaceSnapshot> Surface::snapshot(std::uint32_t width, std::uint32_t height,
                                          const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  const Page found = VOK_TRY(this->page(false, cancel));
  // Done before the state is read and the picture taken, so both describe the popup and not the
  // page it replaces.
  const Page page = VOK_TRY(adopt_popup(found, cancel));
  const Json state = VOK_TRY(
      page.eval("({url: location.href, title: document.title, loading: document.readyState !== "
                "'complete'})",
                cancel));
  Json params = Json::object();
  params["format"] = "jpeg";
  params["quality"] = 72;
  params["fromSurface"] = true;
  params["captureBeyondViewport"] = false;
  const Json shot = VOK_TRY(page.command("Page.captureScreenshot", std::move(params), cancel));
  // Stays empty if the answer holds no picture; the caller then gets an empty image and no error.
  std::string data;
  if (shot.is_object())
    if (auto it = shot.find("data"); it != shot.end() && it->is_string())
      data = it->get<std::string>();
  if (data.size() > kFrameLimit)
    return std::unexpected(
        BrowserError(BrowserError::Kind::too_large, "the browser frame is too large to transfer"));
  SurfaceSnapshot out;
  out.image = std::move(data);
  const auto text_of = [&](const char* key) -> std::string {
    if (!state.is_object()) return {};
    auto it = state.find(key);
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.url = text_of("url");
  out.title = text_of("title");
  out.loading = state.is_object() && state.contains("loading") && state["loading"].is_boolean() &&
                state["loading"].get<bool>();
  out.width = clamp_u32(width, 320, 1920);
  out.height = clamp_u32(height, 240, 1200);
  return out;
}

// Forgets the view's record and ended mark under the lock, then closes the page in the browser
// without it. A view that has no page succeeds at once. A later action starts again from a blank
// page.
Status Surface::close(const Token& cancel) {
  const Turn turn = VOK_TRY(this->turn(cancel));
  std::optional<Page> page;
  {
    std::lock_guard lock(service_->mutex_);
    auto& state = service_->state_;
    if (auto it = state.ended.find(owner_); it != state.ended.end()) state.ended.erase(it);
    if (auto it = state.pages.find(owner_); it != state.pages.end()) {
      page = std::move(it->second.fresh);
      state.pages.erase(it);
    }
  }
  if (!page) return {};
  return BrowserService::close_page(*page, cancel);
}

}  // namespace vok_browser
