// The tool's road to the native side: one operation under a fresh permit, refused once the
// person turned the computer off, took it back, or the hold moved since it was admitted.
#pragma once

#include "shared.hpp"
#include "vok_computer/computer.hpp"

namespace vok_computer {

template <class R, class F>
vok_tools::Result<R> Computer::blocking(F op, const vok_os::sync::CancelToken& cancel) {
  const std::uint64_t admitted = service_->epoch();
  return service_->blocking<R>(
      [&](Screen& bound) -> Answer<R> {
        if (!service_->is_on() || service_->epoch() != admitted || !service_->hold().holds(owner_))
          return std::unexpected(tool_error(detail::kTakenBack));
        return op(bound);
      },
      cancel);
}

}  // namespace vok_computer
