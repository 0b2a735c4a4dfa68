// Moving a finished file into place. Writers write aside (a temporary name in the target's
// folder), sync, then replace: readers see the old file or the new one, never a mix. A
// writer that must never replace anything moves the file under a new name instead.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "vok_os/fs/file.hpp"

#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// rename(2) of `source` onto `target`, replacing an existing target in one step. Both must
// be on the same volume (EXDEV otherwise).
IoResult<void> replace(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `bytes` as a new file at `temp` with exactly `mode` (an earlier file or link there
// is removed first; the new one is created exclusively, so nothing planted in between is
// followed), syncs it and replaces `target` with it. A failure of the last step leaves the
// temporary file behind.
IoResult<void> write_replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes, mode_t mode);

// The same, for a file that must never replace one that is already there (a key made once):
// the last step fails with already_exists (EEXIST) when `target` exists, even as a link,
// and leaves it as it was. The temporary file stays behind after a failure of that step.
IoResult<void> write_new(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, mode_t mode);

// renameat2(2) with RENAME_NOREPLACE of the entry `from` to `to`, both names inside the
// open folder `folder`: an existing `to` is never replaced; the move then fails with kind
// already_exists (EEXIST) and `from` stays where it was.
IoResult<void> rename_new(const File& folder, const std::string& from, const std::string& to);

}  // namespace vok_os::fs
