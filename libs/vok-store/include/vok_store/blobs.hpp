// Stored bytes and the prepared blob of a guarded write.
//
// A blob is `<root>/objects/<content address>`, the address being the lower-case hex
// BLAKE3 of the bytes (64 characters). Only ids of exactly that form are ever used as file
// names. A PreparedBlob is a blob file opened and stamped for a guarded write; just before
// the write commits, `verify` proves that neither the open file nor the path changed since.
// Content too large to hold in memory is written with a BlobWriter and read with
// read_blob_pieces. `Blobs` (store.blobs()) writes and reads whole blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/ids.hpp"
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

namespace vok_core::hash {
class Blake3;
}  // namespace vok_core::hash

namespace vok_store {

class Store;

// The blobs of a store folder, a facet of its Store (store.blobs()): valid while the store
// lives and stays where it is (a moved-from Store leaves its facets dangling). Blob
// operations take no connection lock; bytes are kept exactly as given.
class Blobs {
 public:
  explicit Blobs(const Store& store) : store_(&store) {}

  // Stores `bytes` at their content address (crash-safe: a temporary file synced and moved
  // into place; an existing blob is kept) and answers the address.
  StoreResult<vok_core::ArtifactId> put(std::string_view bytes) const;
  // The file of the blob `id`, when `id` is a content address (whether or not it exists).
  std::optional<std::filesystem::path> path(std::string_view id) const;
  // The bytes of the blob `id`, proved to hash to it; at most `limit` bytes, else an error.
  StoreResult<std::string> read_bounded(std::string_view id, std::uint64_t limit) const;
  StoreResult<std::string> read(std::string_view id) const;

 private:
  const Store* store_;
};

// A blob written piece by piece, for content too large to hold in memory (a project file
// kept before a change). The pieces go to a temporary file in `objects/` while they are
// hashed; `finish` syncs it and moves it to its content address, where a file already
// holding exactly these bytes is kept instead (its identity may be stamped by a prepared
// publication). A writer dropped before `finish` succeeds removes its temporary file; a
// crash leaves it to the sweep of a later primary open. Not shared between threads.
class BlobWriter {
 public:
  static StoreResult<BlobWriter> begin(const Store& store);

  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  ~BlobWriter();

  StoreResult<void> write(std::string_view bytes);
  // The bytes written so far.
  std::uint64_t size() const { return size_; }
  // The blob's content address, once it is in place; the writer is spent either way.
  StoreResult<vok_core::ArtifactId> finish();

 private:
  BlobWriter() = default;

  std::filesystem::path objects_;
  std::filesystem::path temporary_;
  vok_os::fs::File file_;
  std::unique_ptr<vok_core::hash::Blake3> hasher_;
  std::uint64_t size_ = 0;
};

// Reads the blob `id` piece by piece (at most 64 KiB each, in order) into `sink`, and
// answers its size. The pieces are unproved until the call succeeds: after the last one
// the bytes must hash to `id`, else "blob does not match its content address". Fails as
// Blobs::read does for a missing blob or one that is not a regular file, and with the first
// error `sink` answers (no further piece is read).
StoreResult<std::uint64_t> read_blob_pieces(
    const Store& store, std::string_view id,
    const std::function<StoreResult<void>(std::string_view)>& sink);

}  // namespace vok_store
