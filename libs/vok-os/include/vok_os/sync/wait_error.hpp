// Why a wait on one of the sync primitives ended without its value. Shared by all of them
// so callers branch the same way everywhere: `closed` means the other side went away (for
// a one-shot: the sender was dropped without sending), `cancelled` that the caller's
// CancelToken fired, `timed_out` that the deadline passed, `empty`/`full` that a try_
// operation would have had to wait, `lagged` that a broadcast receiver lost items.
#pragma once

#include <string_view>

namespace vok_os::sync {

enum class WaitError { closed, cancelled, timed_out, empty, full, lagged };

constexpr std::string_view to_string(WaitError e) {
  switch (e) {
    case WaitError::closed:
      return "closed";
    case WaitError::cancelled:
      return "cancelled";
    case WaitError::timed_out:
      return "timed out";
    case WaitError::empty:
      return "empty";
    case WaitError::full:
      return "full";
    case WaitError::lagged:
      return "lagged";
  }
  return "closed";
}

}  // namespace vok_os::sync
