// Moving a finished file into place. Writers write aside (a temporary name in the target's
// folder), sync, then replace: readers see the old file or the new one, never a mix.
#pragma once

#include <filesystem>

#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// rename(2) of `source` onto `target`, replacing an existing target in one step. Both must
// be on the same volume (EXDEV otherwise).
IoResult<void> replace(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vok_os::fs
