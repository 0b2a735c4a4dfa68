// InteractError: the error of the interaction layer's controllers, commands and stores. It is
// a chain of messages: its own message, then the messages of its causes, outermost first, as
// the lower layer's error reported them (a facade error and the agent error under it). The
// message alone is what a person reads in one line; `chain` adds every cause after ": ".
//
// Every lower error with a `message()` converts implicitly, so VOK_TRY passes store, agent,
// provider and facade errors up unchanged in their words; a lower error that names its cause
// (`source()`) keeps that cause.
#pragma once

#include <concepts>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"

namespace vok_interact {

class InteractError {
 public:
  explicit InteractError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  template <class E>
  requires(!std::same_as<std::remove_cvref_t<E>, InteractError>) && requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  InteractError(const E& error) : message_(error.message()) {  // NOLINT: lower errors convert
    if constexpr (requires { error.source(); }) {
      // A cause the message already ends with ("store: X" over X) is not told twice.
      if (std::optional<std::string> cause = error.source(); cause && !message_.ends_with(*cause))
        causes_.push_back(std::move(*cause));
    }
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by each cause, each after ": "; a cause that the text before it
  // already ends with is left out, so every cause is told once.
  std::string chain() const;
  // A new error whose message is `context` and whose causes are this error's chain.
  InteractError context(std::string context) const;

  friend bool operator==(const InteractError&, const InteractError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

std::ostream& operator<<(std::ostream& out, const InteractError& error);

template <class T>
using Result = vok_core::Expected<T, InteractError>;
using Status = vok_core::Expected<void, InteractError>;

}  // namespace vok_interact
