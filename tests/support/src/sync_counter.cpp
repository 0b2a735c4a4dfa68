// The counting VFS of vok_test::SyncCounter: each file is our header followed by the default
// VFS's own file, to which every method is passed on.
#include "vok_test/sync_counter.hpp"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace vok_test {

namespace {

// Puts a counting layer between SQLite and its default VFS. The constructor copies that VFS and
// registers the copy as the default; x_open then wraps each file, and the file methods forward to
// the real one, x_sync also adding to the calling thread's count. The destructor makes the former
// default the default again. `below`, `counting` and `methods` are shared by the whole process, so
// only one counter may live at a time: a second would find `counting` as the default and forward
// to itself.
thread_local std::uint64_t log_syncs = 0;

// The head of the block SQLite allocates for an open file; the default VFS's own file lies
// directly behind it.
struct Wrapped {
  sqlite3_file base;  // first: SQLite sees a sqlite3_file
  bool log;
  // One whole header further on. With a 16-byte header and a default szOsFile of 120, SQLite
  // allocates 136 bytes and the real file starts at byte 16.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* below = nullptr;
sqlite3_vfs counting{};
sqlite3_io_methods methods{};

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<Wrapped*>(f)->real();
}

int x_close(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  // The real file is passed down as well as used for the lookup: given f, the default VFS would
  // take our header for its own data.
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  // Counted before the call goes down, so a sync that fails counts too.
  if (reinterpret_cast<Wrapped*>(f)->log) ++log_syncs;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), o, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), o, p);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* w = reinterpret_cast<Wrapped*>(f);
  // The name is null for a temporary file. For "t.db-wal", 8 characters long, the comparison
  // starts at index 4; the length check keeps that start inside the name.
  w->log = name != nullptr && std::strlen(name) > 4 &&
           std::strcmp(name + std::strlen(name) - 4, "-wal") == 0;
  const int rc = below->xOpen(below, name, w->real(), flags, out);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so ours is set exactly
  // when the real file has methods.
  w->base.pMethods = w->real()->pMethods ? &methods : nullptr;
  return rc;
}

}  // namespace

SyncCounter::SyncCounter() {
  below = sqlite3_vfs_find(nullptr);
  if (!below) throw std::runtime_error("no default SQLite VFS");
  // Version 3 tells SQLite that the shared-memory methods, which write-ahead logging uses, and the
  // fetch pair are there.
  methods = sqlite3_io_methods{.iVersion = 3,
                               .xClose = x_close,
                               .xRead = x_read,
                               .xWrite = x_write,
                               .xTruncate = x_truncate,
                               .xSync = x_sync,
                               .xFileSize = x_file_size,
                               .xLock = x_lock,
                               .xUnlock = x_unlock,
                               .xCheckReservedLock = x_check,
                               .xFileControl = x_control,
                               .xSectorSize = x_sector,
                               .xDeviceCharacteristics = x_device,
                               .xShmMap = x_shm_map,
                               .xShmLock = x_shm_lock,
                               .xShmBarrier = x_shm_barrier,
                               .xShmUnmap = x_shm_unmap,
                               .xFetch = x_fetch,
                               .xUnfetch = x_unfetch};
  // The copy keeps the default's other methods and its private data, so deleting a file or reading
  // the clock runs the default's code directly.
  counting = *below;
  counting.zName = "vok-test-sync-counter";
  counting.szOsFile = static_cast<int>(sizeof(Wrapped)) + below->szOsFile;
  counting.xOpen = x_open;
  // SQLite links its list of VFSs through this field, and the copied value belongs to the
  // default's place in it.
  counting.pNext = nullptr;
  sqlite3_vfs_register(&counting, 1);
}

SyncCounter::~SyncCounter() {
  sqlite3_vfs_unregister(&counting);
  // It was registered all along; registering it again only makes it the default.
  sqlite3_vfs_register(below, 1);
}

std::uint64_t SyncCounter::on_this_thread() const {
  // Never reset, not even by a new counter, so a test compares two readings taken on the same
  // thread.
  return log_syncs;
}

}  // namespace vok_test
