// The single-writer lock: exactly one process at a time opens a store folder. The lock is
// an exclusive advisory lock (flock) on `<root>/runtime.lock`, which then holds the
// holder's process id in decimal. Within one process every handle on the same folder shares
// one WriterLock through a process-wide table of weak references keyed by the canonical
// folder path, so a second handle never locks the file twice (an advisory lock belongs to
// the open file, and a second open would be refused as if another process held it).
//
// Invariants: the table's lock is held for the whole of `acquire`, so two threads opening
// the same folder end with one shared lock; the file lock ends when the last reference is
// dropped (or the process ends).
#pragma once

#include <filesystem>
#include <memory>

#include "vok_os/fs/file.hpp"
#include "vok_store/error.hpp"

namespace vok_store::writer {

class WriterLock {
 public:
  WriterLock(std::filesystem::path root, vok_os::fs::File file)
      : root_(std::move(root)), file_(std::move(file)) {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // The canonical store folder the lock is held on.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  vok_os::fs::File file_;
};

// The process's lock on the store folder `root`: shared when this process holds it already,
// taken otherwise. Busy (with the holder's pid when `runtime.lock` names one) when another
// process holds it; Io for any other failure.
StoreResult<std::shared_ptr<WriterLock>> acquire(const std::filesystem::path& root);

}  // namespace vok_store::writer
