// The waits of a window operation after its request was sent: the window read every 10 ms
// until it shows what was asked, and the check that an operation's deadline can be formed as
// an absolute instant. Running out of time is the operation's TIMEOUT, never an internal
// error: a deadline with nothing left is now itself, an instant like any other.
#pragma once

#include <chrono>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_macos::system::window_wait {

inline constexpr std::chrono::milliseconds kPostconditionPoll{10};

// Whether now plus the deadline's remaining time can be represented. `absolute` also fails
// once no time is left, which is no representation failure: a deadline that has run out stays
// out, so such a failure is told apart by the expiry.
inline bool representable(const drovik_core::Deadline& deadline) {
  return deadline.absolute().has_value() || deadline.is_expired();
}

// Polls `holds` until it is true or the deadline passes; the request has been sent, so every
// failure is delivered, unverified.
template <class Holds>
drovik_core::Result<void> for_postcondition(const drovik_core::Deadline& deadline, Holds holds) {
  using drovik_core::AdapterError;
  using drovik_core::DeliveryDisposition;
  using drovik_core::ErrorCode;
  const auto delivered = [](AdapterError e) {
    return std::unexpected(std::move(e).with_delivery(DeliveryDisposition::delivered_unverified));
  };
  for (;;) {
    if (!representable(deadline))
      return delivered(
          AdapterError(ErrorCode::internal, "Window operation deadline is out of range"));
    if (holds()) return {};
    if (deadline.is_expired())
      return delivered(AdapterError(ErrorCode::timeout,
                                    "Window operation did not reach its requested postcondition")
                           .with_suggestion("The target application may be busy or unresponsive"));
    auto slice = deadline.remaining_slice(kPostconditionPoll);
    if (!slice) return delivered(std::move(slice).error());
    drovik_core::clock::sleep_for(*slice);
  }
}

}  // namespace drovik_macos::system::window_wait
