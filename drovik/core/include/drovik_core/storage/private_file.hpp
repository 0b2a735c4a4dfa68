// Private files of the engine's state: regular files owned by the effective user, without
// group or other permission bits, with exactly one link, always opened without following a
// link in their last component (and non-blocking, so that a FIFO planted at the path cannot
// stall the open). Parent folders are real folders, or links owned by the superuser, with no
// ".." component; the last one is owned by the effective user without group or other bits.
// Missing folders are made one by one with mode 0700.
//
// The rules refuse rather than repair: a shared, foreign, hard-linked or linked-through path
// is an error (kind permission_denied), never fixed. Every failure is an IoError whose kind
// callers branch on (not_found, permission_denied, already_exists, invalid_data).
//
// Any thread may call these; races with other processes are left to the file system's own
// atomic steps (exclusive creation, rename, re-validation after the rename).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace drovik_core::storage {

using vok_os::IoResult;
using vok_os::fs::File;

// The checks of an open file, in order: regular, owned by the effective user, no group or
// other bits, one link.
IoResult<struct stat> validate_private_regular(const File& file);

// Read and write, the parent made private first; created (mode 0600) only with `create`.
IoResult<File> open_private_lock(const std::filesystem::path& path, bool create);
// Read and append, created when missing; the parent is the caller's to prepare.
IoResult<File> open_private_append(const std::filesystem::path& path);
// The whole file, refused when larger than `limit` (before reading, or when it grew).
IoResult<std::string> read_private_bounded(const std::filesystem::path& path, std::uint64_t limit);
// Reads an open, validated file to its end within `limit` + 1 bytes; closes it.
IoResult<std::string> bounded_read(File file, std::uint64_t limit);

// Replaces `path` atomically: a private temporary sibling written, flushed (fsync) and
// renamed over the destination, the destination validated again and the folder flushed.
IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

struct AtomicSteps {
  IoResult<void> (*parent)(const std::filesystem::path&);
  IoResult<void> (*sync_folder)(const std::filesystem::path&);
  IoResult<void> (*check_destination)(const std::filesystem::path&);
};
// The standard steps: ensure_private_parent, sync_directory, validate_private_destination.
AtomicSteps standard_steps();
IoResult<void> write_atomic_with(const std::filesystem::path& path, std::string_view bytes,
                                 const AtomicSteps& steps);

// Success when nothing is there or a private file is; otherwise its failure.
IoResult<void> validate_private_destination(const std::filesystem::path& path);
IoResult<void> sync_directory(const std::filesystem::path& folder);
// "." + name + "." + 16 lower-case hex digits + ".tmp".
std::string temporary_file_name(std::string_view file_name);

// Walks the folder path component by component, making missing folders (0700).
IoResult<void> ensure_directory_path(const std::filesystem::path& folder);
// ensure_directory_path, then the last folder must be a real folder of the effective user
// without group or other bits.
IoResult<void> ensure_private_parent(const std::filesystem::path& folder);

// Test seam: the next `n` exclusive creations of a temporary file report "already exists".
void fail_temporary_creations_for_testing(int n);

}  // namespace drovik_core::storage
