// The store lock (store_lock.hpp).
#include "vok_cad/storage/store_lock.hpp"

#include <fcntl.h>

#include <string>

namespace vok_cad::storage {

// A lock held elsewhere and a failed lock call both give the in_use text. The caller must keep the
// returned file open.
Result<vok_os::fs::File> lock_store(const Directory& store, std::string_view in_use) {
  auto file = VOK_TRY(at(store.fd(), kLockFile, O_RDWR | O_CREAT));
  auto taken = file.try_lock_exclusive();
  if (!taken || !*taken) return std::unexpected(Error(std::string(in_use)));
  return file;
}

}  // namespace vok_cad::storage
