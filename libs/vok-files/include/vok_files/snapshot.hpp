// File snapshots for the viewer's views of large files, or of files another program writes
// while they are shown. Instead of the live file the viewer reads a private copy taken once
// and verified to be a consistent image of the file, in chunks of 1 MiB.
//
//   probe                  the size and a change token of a file, without copying it
//   Snapshot::open_progress / copy_with_progress
//                          takes the copy: reports progress, honours cancellation, and while
//                          the file changes under it tries again, three times in all
//   Snapshot::chunk        one chunk of the copy
//
// A copy is consistent when the file's stamp (size, identity, both times) is the same before
// the copy, after it and after a second read of the whole file, and both reads give the same
// BLAKE3 digest. The copy lives in an anonymous temporary file that disappears with the
// snapshot; nothing is ever written into the project folder. Copying streams through one
// 64 KiB buffer and takes at most 256 MiB (or the caller's smaller limit); a chunk allocates
// at most 1 MiB.
//
// Threads: copying blocks and runs on the caller's worker thread; the progress callback runs
// on that thread after each buffer; the cancellation flag is set by other threads and only
// read here. `chunk` reads at an offset and never moves a shared position, so a snapshot may
// serve chunks to several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vok_files/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_files::snapshot {

inline constexpr std::uint64_t kChunk = 1048576;
inline constexpr std::size_t kCopyBuffer = 65536;
inline constexpr std::uint64_t kMostBytes = 268435456;
inline constexpr int kAttempts = 3;

// How far a copy is: "copying" or "verifying" (bytes done of the file's size) or "retrying"
// (0 and 0).
struct Progress {
  std::string_view phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
using OnProgress = std::function<void(const Progress&)>;

// (size, version): the version is the lower-case hex BLAKE3 digest of the file's stamp, so it
// changes whenever the file is replaced, resized or written. Errors: those of `inside`, and
// Error::Io for the folder, the open and the stamp.
Result<std::pair<std::uint64_t, std::string>> probe(const std::filesystem::path& folder,
                                                    std::string_view path);

class Snapshot {
 public:
  // Takes the snapshot of the file at `path` below `folder`, of at most `limit` bytes (and
  // never more than 256 MiB). Errors: those of `inside`; Error::Io from the system;
  // Error::Format "file exceeds the {n} MiB view limit" (by the file's size) or "file exceeds
  // the view limit" (by what it turned out to hold); Error::Input "Opening cancelled" and
  // "The file is changing; try again when it is saved".
  static Result<Snapshot> copy_with_progress(const std::filesystem::path& folder,
                                             std::string_view path, std::uint64_t limit,
                                             const std::function<bool()>& cancelled,
                                             const OnProgress& progress);
  // The same with the cancellation as a flag shared with the threads that may set it.
  static Result<Snapshot> open_progress(const std::filesystem::path& folder, std::string_view path,
                                        std::uint64_t limit,
                                        std::shared_ptr<const std::atomic<bool>> cancel,
                                        const OnProgress& progress);

  // The bytes from `offset`, a multiple of 1 MiB not past the size: 1 MiB, or what is left
  // (nothing at the size). Error::Input "invalid file chunk offset" otherwise.
  Result<std::string> chunk(std::uint64_t offset) const;

  // The first 16 hex characters of the BLAKE3 digest of the copy.
  const std::string& digest() const { return digest_; }
  std::uint64_t size() const { return size_; }

 private:
  Snapshot(std::string digest, std::uint64_t size, vok_os::fs::File file)
      : digest_(std::move(digest)), size_(size), file_(std::move(file)) {}
  std::string digest_;
  std::uint64_t size_ = 0;
  vok_os::fs::File file_;
};

}  // namespace vok_files::snapshot
