// The browser tool's run: forming the address, opening, reading, going back, clicking,
// typing and taking the picture, each on the owner's current page.
#include "vok_browser/browser.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "vok_browser/local_rule.hpp"
#include "vok_browser/reading.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/base64.hpp"
#include "vok_net/url.hpp"

namespace vok_browser {

namespace {

using vok_tools::ActionOutput;
using vok_tools::AdapterError;
// The tool layer's Result carries an AdapterError, while this library's own carries a
// BrowserError. The `tool` overloads below lead from the second to the first.
template <class T>
using ToolResult = vok_tools::Result<T>;

AdapterError tool(std::string text) {
  return AdapterError::Tool{std::move(text)};
}
// Keeps the message and drops the error's kind: a cancelled call and one without an answer both
// become a Tool error and differ only in their text.
AdapterError tool(const BrowserError& error) {
  return tool(error.message());
}

// A missing key, a value of another type and an input that is no object all give the empty string,
// so callers can't tell these cases from a text that was given empty.
std::string text_input(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts. The text "true" or the number 1 gives false, so a malformed `signed_in`
// leads to the fresh browser.
bool flag_input(const Json& input, const char* key) {
  if (!input.is_object()) return false;
  const auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Tries the text as written, then with http for this computer, then with https. A text such as
// `localhost:3000` may parse with `localhost` as its scheme; having neither a web scheme nor
// "://", it isn't kept by the first try and goes on to the second.
ToolResult<vok_net::Url> open_address(std::string_view written) {
  const std::string raw = trimmed(written);
  std::optional<vok_net::Url> kept;
  if (auto url = vok_net::Url::parse(raw);
      url &&
      (url->scheme() == "http" || url->scheme() == "https" || raw.find("://") != std::string::npos))
    kept = std::move(*url);
  if (!kept)
    if (auto url = vok_net::Url::parse("http://" + raw); url && this_computer(*url))
      kept = std::move(*url);
  if (!kept) {
    auto url = vok_net::Url::parse("https://" + raw);
    if (!url)
      return std::unexpected(
          AdapterError::bad_input("browser.open", fmt::format("`{}` is not an address", raw)));
    kept = std::move(*url);
  }
  if (kept->scheme() != "http" && kept->scheme() != "https")
    return std::unexpected(
        AdapterError::bad_input("browser.open", "only http and https pages can be opened"));
  // These are the "every interface" addresses a server listens on, and servers often print them as
  // their own address. The page is opened through `localhost` instead.
  if (kept->host() == "[::]" || kept->host() == "0.0.0.0") {
    const std::string& href = kept->href();
    const auto at = href.find(kept->host(), href.find("://") + 3);
    auto local = vok_net::Url::parse(href.substr(0, at) + "localhost" +
                                     href.substr(at + kept->host().size()));
    if (local) kept = std::move(*local);
  }
  return std::move(*kept);
}

// Takes 7, "7", "[7]" and "+7" as the same element. Negative numbers, fractions such as 7.5 and
// every other type are refused with one message.
ToolResult<std::uint64_t> element_ref(std::string_view action, const Json& input) {
  const auto refuse = [&] {
    return std::unexpected(
        AdapterError::bad_input(action, "`ref` is the number of an element in the page's list"));
  };
  if (!input.is_object() || !input.contains("ref")) return refuse();
  const Json& ref = input["ref"];
  // Must come before the signed test: an unsigned value also counts as an integer there, and one
  // above the int64 range would turn negative when read as such.
  if (ref.is_number_unsigned()) return ref.get<std::uint64_t>();
  if (ref.is_number_integer()) {
    const auto n = ref.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return refuse();
  }
  if (!ref.is_string()) return refuse();
  std::string_view text = ref.get_ref<const std::string&>();
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  // `from_chars` takes no leading plus. Only one is removed, so "++7" is still refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return refuse();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both tests are needed: "12a" parses as 12 without an error but stops before the end, while a
  // number beyond 64 bits reports an error.
  if (ec != std::errc() || end != text.data() + text.size()) return refuse();
  return n;
}

// The common ending of every action but the screenshot: reads the page, checks where it ended up
// and only then hands its content out. Call it after the page has settled, since it reads what is
// there at that moment.
ToolResult<ActionOutput> Browser::done(const Page& page, const vok_tools::RunCtx& ctx,
                                       bool signed_in, const Token& cancel) {
  auto read = reading::eval_private(*service_, page, reading::kReadScript, cancel);
  if (!read) return std::unexpected(tool(read.error()));
  // An answer that is no object counts as an empty page: the text and the address below are then
  // empty strings, and the address check still runs.
  Json result = read->is_object() ? std::move(*read) : Json::object();
  const std::string text = result.contains("text") && result["text"].is_string()
                               ? result["text"].get<std::string>()
                               : "";
  result["lines"] = reading::count_lines(text);
  const std::string url =
      result.contains("url") && result["url"].is_string() ? result["url"].get<std::string>() : "";
  // `open_check` saw only the address that was asked for. A redirect, a click or going back can
  // end elsewhere, so the address the page reports is checked before its text is returned.
  if (auto refused = landed(service_->local_pages(), ctx.workspace, url, signed_in)) {
    (void)page.navigate("about:blank", cancel);  // refused content does not stay on screen
    return std::unexpected(tool(std::move(*refused)));
  }
  // Done only once the landing check has passed, and only for the signed-in browser.
  if (signed_in) service_->touch(owner_);
  result["signed_in"] = signed_in;
  return ActionOutput(std::move(result));
}

ToolResult<ActionOutput> Browser::open(const Json& input, const vok_tools::RunCtx& ctx,
                                       const Token& cancel) {
  const vok_net::Url url = VOK_TRY(open_address(text_input(input, "url")));
  const bool signed_in = flag_input(input, "signed_in");
  // Comes before the service is asked for a page, so a refused address causes no navigation and
  // leaves the owner's chosen browser as it was.
  if (auto refused = open_check(service_->local_pages(), service_->options().lookup, url,
                                ctx.workspace, signed_in, cancel))
    return std::unexpected(tool(std::move(*refused)));
  service_->set_workspace(owner_, ctx.workspace);
  auto page = service_->page(owner_, signed_in ? Kind::signed_in : Kind::fresh, cancel);
  if (!page) return std::unexpected(tool(page.error()));
  // Later actions follow this choice through `chosen` and `current`. It is made once a page was
  // obtained, so a browser that can't give one leaves the earlier choice standing.
  service_->choose(owner_, signed_in ? Kind::signed_in : Kind::fresh);
  if (auto went = page->navigate(url.href(), cancel); !went)
    return std::unexpected(tool(went.error()));
  return done(*page, ctx, signed_in, cancel);
}

ToolResult<ActionOutput> Browser::screenshot(const vok_tools::RunCtx& ctx, const Token& cancel) {
  const bool signed_in = service_->chosen(owner_) == Kind::signed_in;
  auto page = service_->current(owner_, cancel);
  if (!page) return std::unexpected(tool(page.error()));
  // Read before the capture, because the address decides whether a picture may be taken at all.
  auto where = page->eval("({url: location.href, title: document.title})", cancel);
  if (!where) return std::unexpected(tool(where.error()));
  const std::string url =
      where->is_object() && where->contains("url") && (*where)["url"].is_string()
          ? (*where)["url"].get<std::string>()
          : "";
  const Json title = where->is_object() && where->contains("title") ? (*where)["title"] : Json();
  if (auto refused = landed(service_->local_pages(), ctx.workspace, url, signed_in)) {
    (void)page->navigate("about:blank", cancel);
    return std::unexpected(tool(std::move(*refused)));
  }
  Json params = Json::object();
  params["format"] = "jpeg";
  params["quality"] = 72;
  params["fromSurface"] = true;
  // Together with the default clip this limits the picture to the visible area, as the action's
  // summary promises.
  params["captureBeyondViewport"] = false;
  auto shot = page->command("Page.captureScreenshot", std::move(params), cancel);
  if (!shot) return std::unexpected(tool(shot.error()));
  const std::string data =
      shot->is_object() && shot->contains("data") && (*shot)["data"].is_string()
          ? (*shot)["data"].get<std::string>()
          : "";
  // The output carries raw bytes, so the browser's base64 text is decoded here; invalid text ends
  // the action with an error instead of a broken image.
  auto bytes = vok_net::base64_decode(data);
  if (!bytes) return std::unexpected(tool("the browser returned a bad picture: invalid base64"));
  Json output = Json::object();
  output["url"] = url;
  output["title"] = title;
  return ActionOutput(std::move(output)).with_image("image/jpeg", std::move(*bytes));
}

// Dispatches one action. Apart from open and screenshot, each acts on the owner's current page and
// ends in `done`; browser.read matches no branch below and goes straight there.
ToolResult<ActionOutput> Browser::run(std::string_view action, vok_tools::Value input,
                                      const vok_tools::RunCtx& ctx, const Token& cancel) {
  static constexpr std::string_view kActions[] = {"browser.open",  "browser.read",
                                                  "browser.back",  "browser.screenshot",
                                                  "browser.click", "browser.type"};
  // Tested first, so an unknown name reaches neither the service nor a page.
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  if (action == "browser.open") return open(input, ctx, cancel);
  if (action == "browser.screenshot") return screenshot(ctx, cancel);

  const bool signed_in = service_->chosen(owner_) == Kind::signed_in;
  auto page = service_->current(owner_, cancel);
  if (!page) return std::unexpected(tool(page.error()));
  if (action == "browser.back") {
    if (auto went = page->eval("history.back()", cancel); !went)
      return std::unexpected(tool(went.error()));
    // `history.back()` only starts the navigation and returns at once; without this wait `done`
    // could read the page being left. With no earlier entry it does nothing, and the same page is
    // read again.
    page->settle(cancel);
  } else if (action == "browser.click") {
    const std::uint64_t ref = VOK_TRY(element_ref(action, input));
    auto spot = reading::eval_private(*service_, *page, reading::spot_script(ref), cancel);
    if (!spot) return std::unexpected(tool(spot.error()));
    // The script answers with the element's position as [x, y]; any other shape is taken as a
    // number that is not on the page.
    if (!spot->is_array() || spot->size() < 2 || !(*spot)[0].is_number() || !(*spot)[1].is_number())
      return std::unexpected(
          tool(fmt::format("no element [{}] on this page; browser.read lists them", ref)));
    // Sent as input events at that point, in the order of a real mouse. The press and the release
    // together make the click, and both need a `clickCount` of 1.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Json params = Json::object();
      params["type"] = type;
      params["x"] = (*spot)[0].get<double>();
      params["y"] = (*spot)[1].get<double>();
      params["button"] = "left";
      params["clickCount"] = 1;
      if (auto sent = page->command("Input.dispatchMouseEvent", std::move(params), cancel); !sent)
        return std::unexpected(tool(sent.error()));
    }
    page->settle(cancel);
  } else if (action == "browser.type") {
    const std::uint64_t ref = VOK_TRY(element_ref(action, input));
    auto focused = reading::eval_private(*service_, *page, reading::type_script(ref), cancel);
    if (!focused) return std::unexpected(tool(focused.error()));
    // `Input.insertText` names no element and goes to whatever has the focus, so nothing is typed
    // unless the script answered true.
    if (!focused->is_boolean() || !focused->get<bool>())
      return std::unexpected(
          tool(fmt::format("no element [{}] on this page; browser.read lists them", ref)));
    Json text = Json::object();
    text["text"] = text_input(input, "text");
    if (auto sent = page->command("Input.insertText", std::move(text), cancel); !sent)
      return std::unexpected(tool(sent.error()));
    if (flag_input(input, "submit")) {
      for (const char* type : {"keyDown", "keyUp"}) {
        Json key = Json::object();
        key["type"] = type;
        key["key"] = "Enter";
        key["code"] = "Enter";
        key["windowsVirtualKeyCode"] = 13;
        // The carriage return makes the key press produce a character, which is what lets Enter
        // submit a form. A key release produces none.
        if (std::string_view(type) == "keyDown") key["text"] = "\r";
        if (auto sent = page->command("Input.dispatchKeyEvent", std::move(key), cancel); !sent)
          return std::unexpected(tool(sent.error()));
      }
      // Waits only after a submit, which may load a new page; plain typing is read back at once.
      page->settle(cancel);
    }
  }
  return done(*page, ctx, signed_in, cancel);
}

}  // namespace vok_browser
