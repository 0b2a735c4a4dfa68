// Failures of the browser subsystem: a kind the caller can act on, and a plain text for the
// person and the model. A DevTools command that the browser refused fails with its method
// name, a colon, a blank and the browser's message, and callers pass such texts on unchanged.
// The browser tool wraps them in its AdapterError.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"

namespace vok_browser {

enum class BrowserErrorKind : std::uint8_t {
  unavailable,  // no browser on this computer, or it could not be started
  closed,       // the browser's connection ended ("the browser closed")
  no_answer,    // a command's time limit passed ("{method}: the browser did not answer")
  cancelled,    // the caller's cancellation ended the wait
  failed,       // the browser refused a command, or answered without what it must give
  page,         // the page's script threw, or the page could not be loaded
  busy,         // the signed-in browser stayed in use by another owner
  ended,        // the view's page went with its browser; it must be opened again
  invalid,      // the request itself is refused (an address or an event the view rejects)
  too_large,    // a picture too large to transfer
};

class BrowserError : public vok_core::KindAndText<BrowserErrorKind> {
 public:
  using KindAndText::KindAndText;
  static BrowserError cancelled() { return {Kind::cancelled, "cancelled"}; }
};

template <class T>
using Result = vok_core::Expected<T, BrowserError>;
using Status = vok_core::Expected<void, BrowserError>;

}  // namespace vok_browser
