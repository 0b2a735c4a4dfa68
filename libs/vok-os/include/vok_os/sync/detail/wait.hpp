// The one blocking wait under every sync primitive: wait on a condition variable until a
// predicate holds, the caller's token is cancelled or a deadline passes. The predicate is
// checked first, so a value that is already there wins over cancellation and time-out.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/wait_error.hpp"

namespace vok_os::sync::detail {

template <class Pred>
vok_core::Expected<void, WaitError> wait(std::unique_lock<std::mutex>& lock,
                                         std::condition_variable_any& cv, const CancelToken& token,
                                         std::optional<Deadline> deadline, Pred pred) {
  if (pred()) return {};
  auto stop = token.stop_token();
  bool ok = deadline ? cv.wait_until(lock, stop, *deadline, pred) : cv.wait(lock, stop, pred);
  if (ok) return {};
  if (stop.stop_requested()) return std::unexpected(WaitError::cancelled);
  return std::unexpected(WaitError::timed_out);
}

}  // namespace vok_os::sync::detail
