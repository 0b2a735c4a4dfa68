// The engine's stop state: the count of running turns with its idle wait, the run guard
// that keeps a turn counted, and the stop grace period read from the environment.
#include "vok_runtime/cancel/stopping.hpp"

#include <limits>

#include "vok_core/text/unicode.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/detail/wait.hpp"

namespace vok_runtime::cancel {

Status Stopping::idle(const vok_os::sync::CancelToken& cancel,
                      std::optional<vok_os::sync::Deadline> deadline) const {
  std::unique_lock lock(mutex_);
  auto waited =
      vok_os::sync::detail::wait(lock, idle_, cancel, deadline, [this] { return running() == 0; });
  if (waited) return {};
  using vok_os::sync::WaitError;
  if (waited.error() == WaitError::cancelled) return std::unexpected(vok_os::IoError::cancelled());
  const auto kind = waited.error() == WaitError::timed_out ? vok_os::IoErrorKind::timed_out
                                                           : vok_os::IoErrorKind::other;
  return std::unexpected(
      vok_os::IoError(kind, std::string(vok_os::sync::to_string(waited.error()))));
}

void Stopping::leave() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taking the lock orders this wake after a waiter's test of the count.
  std::lock_guard lock(mutex_);
  idle_.notify_all();
}

RunGuard::RunGuard(std::shared_ptr<Stopping> stopping) : stopping_(std::move(stopping)) {
  stopping_->running_.fetch_add(1, std::memory_order_acq_rel);
}

RunGuard::~RunGuard() {
  if (stopping_) stopping_->leave();
}

std::chrono::seconds stop_grace_from(const vok_os::env::Vars& vars) {
  constexpr std::chrono::seconds fallback{25};
  const auto value = vars.get("VOK_STOP_GRACE_SECS");
  if (!value) return fallback;
  const auto seconds = vok_os::env::parse_unsigned(
      vok_core::text::trim_white_space(*value),
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()));
  if (!seconds) return fallback;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

}  // namespace vok_runtime::cancel
