// Counts the syncs SQLite makes of write-ahead logs, per thread: a VFS over the default one,
// registered as the default while the counter lives, that passes every call on and counts
// each xSync of a file whose name ends in "-wal" on the calling thread.
//
//   vok_test::SyncCounter syncs;             // before the store opens its connections
//   Store s = open_store(dir.path());
//   const auto before = syncs.on_this_thread();
//   ... a commit ...
//   EXPECT_EQ(syncs.on_this_thread(), before + 1);
//
// Only connections opened while it lives use it, and they must be closed before it ends.
#pragma once

#include <cstdint>

namespace vok_test {

class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  // The log syncs this thread made through connections opened while the counter lived.
  std::uint64_t on_this_thread() const;
};

}  // namespace vok_test
