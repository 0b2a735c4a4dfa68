// Evaluating, settling and navigating one page over its DevTools session.
#include "vok_browser/page.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"

namespace vok_browser {

namespace {

// Sends commands, script and navigation to one page over its session. Everything goes out through
// command: eval_in uses it to run script and unwrap the value, and go uses it to start a
// navigation. navigate is go followed by settle, which polls document.readyState through eval.
// member returns null for a non-object or a missing key, otherwise a pointer into the object it
// was given, so that object must outlive the pointer.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> Page::command(std::string_view method, Json params,
                           const vok_os::sync::CancelToken& cancel) const {
  return chrome->call(method, std::move(params), session, cancel);
}

Result<Json> Page::eval(std::string_view expression,
                        const vok_os::sync::CancelToken& cancel) const {
  return eval_in(expression, std::nullopt, cancel);
}

Result<Json> Page::eval_in(std::string_view expression, std::optional<std::int64_t> context,
                           const vok_os::sync::CancelToken& cancel) const {
  Json params = Json::object();
  params["expression"] = std::string(expression);
  // Asks for the value itself as JSON instead of a handle to an object in the page; awaitPromise
  // has a promise resolved first.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  if (context) params["contextId"] = *context;
  const Json r = VOK_TRY(command("Runtime.evaluate", std::move(params), cancel));
  // A script that throws still comes back as a successful command. The message is the exception's
  // description, else the text, else "error".
  if (const Json* details = member(r, "exceptionDetails")) {
    std::string message = "error";
    const Json* exception = member(*details, "exception");
    const Json* description = exception ? member(*exception, "description") : nullptr;
    const Json* text = member(*details, "text");
    if (description && description->is_string())
      message = description->get<std::string>();
    else if (text && text->is_string())
      message = text->get<std::string>();
    return std::unexpected(
        BrowserError(BrowserError::Kind::page, fmt::format("the page refused: {}", message)));
  }
  const Json* result = member(r, "result");
  const Json* value = result ? member(*result, "value") : nullptr;
  // An expression that yields undefined has no value, and the caller gets a null Json.
  return value ? *value : Json();
}

// Reports nothing: reaching the limit ends the wait just as a loaded page does.
void Page::settle(const vok_os::sync::CancelToken& cancel) const {
  const auto deadline = vok_os::sync::Clock::now() + kSettleLimit;
  if (cancel.sleep_for(kSettlePoll)) return;
  while (vok_os::sync::Clock::now() < deadline) {
    auto state = eval("document.readyState", cancel);
    // A failed eval counts as not ready yet, and polling goes on.
    if (state && state->is_string() && state->get<std::string>() == "complete") break;
    if (cancel.sleep_for(kSettlePoll)) return;
  }
  (void)cancel.sleep_for(kSettleTail);  // cancelled or not, the wait is over
}

Status Page::go(std::string_view url, const vok_os::sync::CancelToken& cancel) const {
  Json params = Json::object();
  params["url"] = std::string(url);
  const Json r = VOK_TRY(command("Page.navigate", std::move(params), cancel));
  // The command can succeed although the load failed; errorText is where that shows.
  if (const Json* error = member(r, "errorText"); error && error->is_string())
    return std::unexpected(
        BrowserError(BrowserError::Kind::page,
                     fmt::format("could not open {}: {}", url, error->get<std::string>())));
  return {};
}

Status Page::navigate(std::string_view url, const vok_os::sync::CancelToken& cancel) const {
  VOK_TRY(go(url, cancel));
  settle(cancel);
  return {};
}

}  // namespace vok_browser
