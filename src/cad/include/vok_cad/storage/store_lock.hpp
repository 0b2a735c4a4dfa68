// The lock of one tool store across processes: an exclusive, non-waiting advisory lock on the
// file "cad.lock" in the store folder (the same name in the CAD, Blender and game stores and
// in each Meshy ledger folder). The lock belongs to the open file: it ends when the file is
// closed, also when the process dies, so a crash never leaves a store locked.
#pragma once

#include <string_view>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_cad::storage {

inline constexpr std::string_view kLockFile = "cad.lock";

// Opens (creating, mode 0600) "cad.lock" in `store` and takes its lock without waiting. An
// open failure is the system's error; a lock held elsewhere, or any failure of the attempt,
// is `in_use`.
Result<vok_os::fs::File> lock_store(const Directory& store, std::string_view in_use);

}  // namespace vok_cad::storage
