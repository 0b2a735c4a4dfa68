// GeneralError: the failure the outer layers carry (the interaction layer, the host and its
// transports, the program's own start-up). It is a chain of messages: its own message, what a
// person reads in one line, then the messages of its causes, outermost first, as the lower
// layers reported them. `chain` joins them with ": ".
//
// Every lower error with a `message()` converts implicitly, so VOK_TRY passes store, agent,
// provider and facade errors up unchanged in their words; a lower error that names its cause
// (`source()`) keeps that cause.
#pragma once

#include <concepts>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vok_core {

class GeneralError {
 public:
  explicit GeneralError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  template <class E>
  requires(!std::same_as<std::remove_cvref_t<E>, GeneralError>) && requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  GeneralError(const E& error) : message_(error.message()) {  // NOLINT: lower errors convert
    if constexpr (requires { error.source(); }) {
      // The cause is kept even when the message already ends with it ("store: X" over X).
      if (std::optional<std::string> cause = error.source()) causes_.push_back(std::move(*cause));
    }
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // The message followed by each cause, each after ": ", every cause told as it is (a
  // message that ends with its cause is followed by it all the same).
  std::string chain() const;
  // A new error whose message is `outer` and whose causes are this error's message and
  // causes.
  GeneralError context(std::string outer) const&;
  GeneralError context(std::string outer) &&;

  friend bool operator==(const GeneralError&, const GeneralError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Writes the chain.
std::ostream& operator<<(std::ostream& out, const GeneralError& error);

}  // namespace vok_core
