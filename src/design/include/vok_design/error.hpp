// The one error of the design component: a short text for the person or the agent ("Missing
// page", "Invalid JSON: duplicate object key at line 1 column 14"). Checks return the first
// rule broken, readers the JSON reader's own description; a callee's text is passed on
// unchanged, or behind a fixed prefix ending in ": ".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"

namespace vok_design {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(std::string_view message) : message_(message) {}
  explicit Error(const char* message) : message_(message) {}
  // A JSON reader's or writer's failure, as its own text.
  Error(const vok_core::json::Error& e) : message_(e.message()) {}  // NOLINT: implicit

  const std::string& message() const { return message_; }
  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  // GCC 12 reports the inlined move of an object that is a lone std::string as out of bounds
  // (-Warray-bounds, a false positive); one more member keeps it quiet.
  [[maybe_unused]] unsigned char spare_ = 0;
};

template <class T>
using Result = vok_core::Expected<T, Error>;
using Status = vok_core::Expected<void, Error>;

// A failure with `message`, for `return fail("Missing page");`.
inline std::unexpected<Error> fail(std::string_view message) {
  return std::unexpected(Error(message));
}

}  // namespace vok_design
