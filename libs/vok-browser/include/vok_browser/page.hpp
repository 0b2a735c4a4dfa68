// Page: one browser tab as the DevTools protocol addresses it: its session id (sent with
// every command for it), its target id (to close it or find the pages it opened), the
// browser context it was made in (none in the signed-in browser's default context) and the
// browser it lives in.
//
// A Page is a plain value; copies address the same tab and each holds the browser alive
// (the browser ends when the last reference to its Chrome goes). Nothing is sent by copying
// or dropping one: closing tabs is the browser service's business. Any number of
// operations may run on one page at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_browser/cdp/chrome.hpp"
#include "vok_browser/result.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_browser {

using cdp::Json;

struct Page {
  std::string session;
  std::string target;
  std::optional<std::string> context;
  std::shared_ptr<cdp::Chrome> chrome;

  // The settle timings: first look after 150 ms, then every 150 ms until the document is
  // complete or 15 s have passed, then 200 ms more. The shortest settle is 350 ms plus one
  // evaluation.
  static constexpr std::chrono::milliseconds kSettlePoll{150};
  static constexpr std::chrono::milliseconds kSettleLimit{15000};
  static constexpr std::chrono::milliseconds kSettleTail{200};

  // Runs an expression in the page and gives its value as JSON (a promise's settled value;
  // null for undefined). Errors: the call's text unchanged, or "the page refused: {}" with
  // the exception's description, else its details' text, else "error".
  Result<Json> eval(std::string_view expression, const vok_os::sync::CancelToken& cancel =
                                                     vok_os::sync::CancelToken::never()) const;
  // The same in the given execution context (an isolated world of the page).
  Result<Json> eval_in(std::string_view expression, std::optional<std::int64_t> context,
                       const vok_os::sync::CancelToken& cancel) const;

  // Waits, within the bounds above, until the document has finished loading. It cannot
  // fail; cancelling ends the wait early.
  void settle(const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never()) const;

  // Sends the page to `url` without waiting for it to load (the browser answers once the
  // navigation committed or failed). Errors: the call's text, or "could not open {url}:
  // {error}" when the browser reports a load failure.
  Status go(std::string_view url,
            const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never()) const;
  // Loads `url` and settles. Errors as `go`'s (then without settling).
  Status navigate(std::string_view url, const vok_os::sync::CancelToken& cancel =
                                            vok_os::sync::CancelToken::never()) const;

  // Sends one command to this page's session.
  Result<Json> command(
      std::string_view method, Json params,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never()) const;
};

}  // namespace vok_browser
