// The folder locks of external program runs; see folder_locks.hpp.
#include "vok_orchestrate/core/folder_locks.hpp"

#include <system_error>
#include <utility>

namespace vok_orchestrate::core {

// Gives every caller that names the same folder the same lock object. The shared pointer lets a
// caller keep using the lock after the map's mutex is released.
std::shared_ptr<FolderLocks::Lock> FolderLocks::lock_of(const std::filesystem::path& folder) {
  std::error_code ec;
  // Different spellings must lead to one key: `/a/b/../c` and `/a/c` meet here when `b` is a plain
  // folder. If the file system cannot resolve the path, it is tidied as text only.
  std::filesystem::path key = std::filesystem::weakly_canonical(folder, ec);
  if (ec) key = folder.lexically_normal();
  std::lock_guard held(locks_mutex_);
  // A new entry starts as a null pointer and is filled before the mutex is released, so no other
  // thread sees it empty.
  auto [it, made] = locks_.try_emplace(key.string());
  if (made) it->second = std::make_shared<Lock>();
  return it->second;
}

bool FolderLocks::parked(std::string_view task) const {
  std::lock_guard held(parked_mutex_);
  return parked_.find(task) != parked_.end();
}

void FolderLocks::park(std::string task, Guard guard) {
  std::optional<Guard> replaced;
  {
    std::lock_guard held(parked_mutex_);
    if (auto it = parked_.find(task); it != parked_.end()) {
      // The old guard is moved out first, because assigning over it would release its lock while
      // `parked_mutex_` is held.
      replaced.emplace(std::move(it->second));
      it->second = std::move(guard);
    } else {
      parked_.emplace(std::move(task), std::move(guard));
    }
  }
  // `replaced` is released here, outside the map's mutex.
}

// Hands the guard over to the caller and forgets the task, so a second `take` for it gives nothing
// until it is parked again.
std::optional<FolderLocks::Guard> FolderLocks::take(std::string_view task) {
  std::lock_guard held(parked_mutex_);
  auto it = parked_.find(task);
  if (it == parked_.end()) return std::nullopt;
  Guard guard = std::move(it->second);
  parked_.erase(it);
  return guard;
}

}  // namespace vok_orchestrate::core
