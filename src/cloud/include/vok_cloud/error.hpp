// CloudError: the failure of the cloud handle, a chain of messages as the outer layers carry
// it (`vok_core::GeneralError`), which also tells whether nobody is signed in. That one
// failure is told apart by its kind, never by its text: a connection that finds nobody signed
// in gives the saved key up instead of reporting it, and a cloud refusal whose message reads
// "Not signed in." must not count as that.
//
// The kind is the cloud's own: it goes no further than a CloudError. Made into a plain
// GeneralError (a handler's answer), it keeps its message and its whole chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/general_error.hpp"

namespace vok_cloud {

// The account's text when nobody is signed in.
inline constexpr std::string_view kNotSignedIn = "Not signed in.";

class CloudError : public vok_core::GeneralError {
 public:
  using vok_core::GeneralError::GeneralError;
  CloudError(vok_core::GeneralError error)  // NOLINT: a general failure converts, of no kind
      : vok_core::GeneralError(std::move(error)) {}

  // Nobody is signed in (kNotSignedIn).
  static CloudError not_signed_in() {
    CloudError error{std::string(kNotSignedIn)};
    error.not_signed_in_ = true;
    return error;
  }
  bool is_not_signed_in() const { return not_signed_in_; }

  // The causes as `chain` joins them, so that a GeneralError made of this one, which takes
  // its message and this one cause, tells the same chain.
  std::optional<std::string> source() const {
    if (causes().empty()) return std::nullopt;
    std::string joined;
    for (const auto& cause : causes()) {
      if (!joined.empty()) joined += ": ";
      joined += cause;
    }
    return joined;
  }

  friend bool operator==(const CloudError&, const CloudError&) = default;

 private:
  bool not_signed_in_ = false;
};

}  // namespace vok_cloud
