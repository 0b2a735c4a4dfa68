// Stored bytes and the prepared blob of a guarded write.
//
// A blob is `<root>/objects/<content address>`, the address being the lower-case hex
// BLAKE3 of the bytes (64 characters). Only ids of exactly that form are ever used as file
// names. A PreparedBlob is a blob file opened and stamped for a guarded write; just before
// the write commits, `verify` proves that neither the open file nor the path changed since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vok_os/fs/file.hpp"
#include "vok_store/error.hpp"

struct stat;

namespace vok_store {

// Whether `id` has the content-address form: exactly 64 characters of 0-9 and a-f.
bool is_content_address(std::string_view id);

struct BlobStamp {
  // The stamp of a file's status.
  static BlobStamp of(const struct ::stat& st);

  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const BlobStamp&, const BlobStamp&) = default;
};

struct PreparedBlob {
  std::filesystem::path path;
  vok_os::fs::File file;
  BlobStamp stamp;

  // Nothing when the open file and the path are still the same single-link regular file
  // with the recorded stamp; ImmutableConflict when anything changed; Io when a status
  // cannot be read.
  StoreResult<void> verify() const;
};

}  // namespace vok_store
