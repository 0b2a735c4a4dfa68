// A writer stamp that names no live process, for tests of what a restart makes of work left
// running by a process that died.
#pragma once

#include <cstdint>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_runtime::testing {

// The pid and start time of a process that has ended.
inline std::pair<std::uint32_t, std::uint64_t> dead_writer() {
  auto child =
      VOK_MUST(vok_os::process::Command("/bin/sleep").arg("1000").kill_on_drop(true).spawn());
  const auto pid = static_cast<std::uint32_t>(*child.id());
  const auto start = process::start_time(pid).value_or(1);
  VOK_MUST(child.kill());
  (void)VOK_MUST(child.wait(vok_os::sync::CancelToken::never()));
  return {pid, start};
}

}  // namespace vok_runtime::testing
