// FolderLocks: which external program run owns a workspace folder. Each folder has one lock
// (made on first use, never removed); a task that got a folder's lock parks its guard here
// under the task's id, and it stays parked across the task's retries until the task has
// ended and what the program wrote is recorded. So two programs never work in one folder at
// once, and a retry neither queues for its folder again nor loses it.
//
// The table of locks and the parked guards each sit behind a mutex of their own, held only
// for a look-up or an insert, never across a wait, and never both at once. A guard is
// released outside them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_os/sync/mutex.hpp"

namespace vok_orchestrate::core {

class FolderLocks {
 public:
  using Lock = vok_os::sync::Mutex<>;
  using Guard = Lock::Guard;

  // The lock of `folder` (compared in its canonical form where the folder is there).
  std::shared_ptr<Lock> lock_of(const std::filesystem::path& folder);

  // Whether a guard is parked under the task.
  bool parked(std::string_view task) const;
  // Parks the guard under the task; one parked there before is released.
  void park(std::string task, Guard guard);
  // Takes out the guard parked under the task, if any.
  std::optional<Guard> take(std::string_view task);

 private:
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<Lock>, std::less<>> locks_;
  mutable std::mutex parked_mutex_;
  std::map<std::string, Guard, std::less<>> parked_;
};

}  // namespace vok_orchestrate::core
