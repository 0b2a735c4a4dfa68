// The group sync of a connection's write-ahead log (see log_sync.hpp).
#include "log_sync.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "vok_os/fs/file.hpp"

namespace vok_store {

LogSync::LogSync(std::filesystem::path database)
    : log_(database.string() + "-wal"), folder_(database.parent_path()) {}

std::uint64_t LogSync::committed() {
  std::lock_guard lock(mutex_);
  return ++committed_;
}

std::uint64_t LogSync::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

StoreResult<void> LogSync::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // The ticket is tested anew after each wake-up, since the sync that ended may have failed or
  // begun too early. With tickets 1 to 3 given, the waiter of 1 syncs with `upto` 3 and so serves
  // 2 and 3 too; ticket 4, given meanwhile, needs the next sync.
  while (synced_ < ticket) {
    if (syncing_) {
      ended_.wait(lock);
      continue;
    }
    // Every commit up to `upto` was written before this sync begins.
    const std::uint64_t upto = committed_;
    const bool folder = !folder_synced_;
    syncing_ = true;
    // Let go during the disk work so that other threads can still take tickets; `syncing_` keeps a
    // second sync from starting meanwhile.
    lock.unlock();
    auto done = sync_files(folder);
    lock.lock();
    syncing_ = false;
    ++syncs_;
    if (done) {
      synced_ = std::max(synced_, upto);
      folder_synced_ = folder_synced_ || folder;
    }
    // Needed after a failure too: a waiter left asleep would not see `syncing_` cleared and could
    // not start its own sync.
    ended_.notify_all();
    if (!done) return done;
  }
  return {};
}

StoreResult<void> LogSync::sync_files(bool folder) const {
  {
    auto log = vok_os::fs::File::open(log_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!log) return std::unexpected(StoreError(std::move(log).error()));
    if (auto synced = log->sync_data(); !synced)
      return std::unexpected(StoreError(std::move(synced).error()));
  }
  if (folder) {
    auto dir = vok_os::fs::File::open(folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) return std::unexpected(StoreError(std::move(dir).error()));
    if (auto synced = dir->sync_data(); !synced)
      return std::unexpected(StoreError(std::move(synced).error()));
  }
  return {};
}

}  // namespace vok_store
