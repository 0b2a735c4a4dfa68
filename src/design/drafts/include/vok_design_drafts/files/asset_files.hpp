// Publishing one staged file under its content-addressed name: the single-file step of the
// project's image and font publishing. A published name never holds a torn copy: the content
// is cloned (FICLONE, copy-on-write, where the file system offers it) or else copied into a
// temporary entry of the owner-only staging folder, flushed, and only then moved onto the
// name with renameat2(RENAME_NOREPLACE), which also refuses to replace an existing asset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"

namespace vok_os::fs {
class File;
}

namespace vok_design_drafts {

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_', neither "." nor "..".
bool valid_storage_name(std::string_view name);

struct PublishError {
  enum class Kind : std::uint8_t { already_exists, invalid_name, system };
  Kind kind = Kind::system;
  std::string message;  // "Invalid image storage identity" or the system's text
};

struct PublishOptions {
  // Clone when the file system offers it; off, the copy is always made (tests use it to
  // take the path of file systems without clones).
  bool clone = true;
};

// Publishes the content of the open `staged` file as `name` in `folder`, passing through a
// temporary entry of `staging` (a folder on the same file system, which the caller holds alone
// under the project's lock). Kind `already_exists` when `name` exists (nothing is replaced);
// nothing is left behind on any failure, and the temporary entries of a publication stopped
// before its rename are removed first.
vok_core::Expected<void, PublishError> publish_file(const vok_os::fs::File& staged,
                                                    const vok_os::fs::File& staging,
                                                    const vok_os::fs::File& folder,
                                                    std::string_view name,
                                                    PublishOptions options = {});

}  // namespace vok_design_drafts
