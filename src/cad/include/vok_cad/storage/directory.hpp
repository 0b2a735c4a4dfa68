// Directory: the one way the CAD, Blender and game tools touch their private store folders
// and the build folders inside them. A handle holds an open directory descriptor; every
// operation names a single entry relative to it, so a path swapped or re-linked after the
// handle was opened cannot redirect a read, a write or a removal.
//
// Promises:
//   - no operation follows a symbolic link (every open adds O_NOFOLLOW, directories are
//     opened with O_DIRECTORY, removals unlink links instead of entering them);
//   - every folder a handle is made for belongs to the effective user ("CAD storage has
//     another owner"); folders this module creates get mode 0700, files 0600;
//   - reads and tree walks are bounded (`read` never allocates more than limit + 1 bytes,
//     listings stop as soon as their cap is passed);
//   - `current` proves that the handle's path still leads to the folder it holds.
// The messages speak of "CAD storage" in every tool that uses the handle.
//
// Threads: a handle may be shared read-only by several threads; each operation is a short
// synchronous series of system calls on descriptors of its own and holds no lock. Exclusion
// between writers of one store is the owner's lock file, not this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_cad/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_cad::storage {

// What an open file holds, read from its start: a buffer of its `size` (as its status gave
// it) plus one byte, grown while more arrives, never past limit + 1 bytes, so a large limit
// costs nothing for a small file. At most limit + 1 bytes come back: more than `limit` means
// the file grew past it. Only a read failure is an error.
Result<std::string> read_open_file(int fd, std::uint64_t size, std::uint64_t limit);

// The device and inode of an open folder, both widened to 64 bits.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Checks that `text` is one path component: refuses the empty text, "." and "..", any text
// holding "/" ("Invalid CAD storage name") and any text holding a NUL byte ("file name
// contained an unexpected NUL byte"). Names that begin with a dot and "..." are accepted.
Result<std::string> name(std::string_view text);

// Opens `entry` relative to `dir` with `flags` plus O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK
// (creation mode 0600), after `name` accepted it. An open error is the system's error.
Result<vok_os::fs::File> at(int dir, std::string_view entry, int flags);

// The identity of an open descriptor.
Result<Identity> identity_of(int fd);

// fsync(2) of a descriptor, retried when interrupted.
Result<void> flush(int fd);

class Directory;

// A new child folder of `parent` named `prefix` followed by six random characters of
// [a-z0-9] (mode 0700), unique within the parent, and its name.
Result<std::pair<std::string, Directory>> temp_child(const Directory& parent,
                                                     std::string_view prefix);

// Removes a child folder of a parent when dropped (a failure of that removal is ignored),
// unless released first.
class RemoveOnDrop {
 public:
  RemoveOnDrop(const Directory& parent, std::string entry)
      : parent_(&parent), entry_(std::move(entry)) {}
  RemoveOnDrop(const RemoveOnDrop&) = delete;
  RemoveOnDrop& operator=(const RemoveOnDrop&) = delete;
  ~RemoveOnDrop();
  void release() { parent_ = nullptr; }

 private:
  const Directory* parent_;
  std::string entry_;
};

class Directory {
 public:
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // Opens a store folder by its full path: the parent is resolved to its canonical path once
  // (links among the ancestors are followed here, and only here), then the last component is
  // opened like `child` (created with mode 0700 first when `create`). "Missing CAD store" for
  // a path without a parent, "Invalid CAD store" when the last component is missing, "." or
  // ".." or not UTF-8.
  static Result<Directory> root(const std::filesystem::path& path, bool create);

  // Opens the child folder `entry` (creating it with mode 0700 first when `create`; an
  // existing entry is accepted). A link or a non-folder fails with the system's error; a
  // folder of another user with "CAD storage has another owner".
  Result<Directory> child(std::string_view entry, bool create) const;

  // Succeeds only when `path` still leads to this folder: "CAD storage changed. Retry setup"
  // otherwise; an open or status failure is returned unchanged.
  Result<void> current() const;

  // The whole content of the regular file `entry`, at most `limit` bytes: "Invalid CAD
  // storage file" for a non-regular file or one larger than the limit, "CAD storage file is
  // too large" when it grew past the limit while read.
  Result<std::string> read(std::string_view entry, std::uint64_t limit) const;

  // Replaces the file `entry` with `bytes`, durably: unlinks it, flushes the folder, creates
  // it exclusively (mode 0600), writes, flushes the file and the folder. Not atomic: between
  // the unlink and the creation the name does not exist.
  Result<void> write(std::string_view entry, std::string_view bytes) const;
  // The same, except that a regular file `entry` of this user with mode 0600 already holding
  // exactly `bytes` is left as it is (nothing written, nothing synced). For a file made again
  // at every start with the same bytes.
  Result<void> keep(std::string_view entry, std::string_view bytes) const;

  // Removes the file entry `entry` and flushes the folder; a missing entry is success.
  Result<void> unlink(std::string_view entry) const;
  // Removes the child folder `entry` with everything in it and flushes this folder; a
  // missing child is success.
  Result<void> remove_child(std::string_view entry) const;
  // The same without the flush. Entries below are removed relative to their folders: a link
  // is unlinked, never followed. "CAD storage changed during removal" when the child was
  // replaced while it was emptied (the new folder is not removed).
  Result<void> remove_tree_child(std::string_view entry) const;

  // Counts the tree below this folder: every entry counts as one file (a link too, adding no
  // bytes), every regular file adds its size. "CAD build exceeded its file limit" past
  // `max_files` entries, "CAD build exceeded its storage limit" past `max_bytes`.
  Result<std::pair<std::uint64_t, std::uint64_t>> usage(std::uint64_t max_files,
                                                        std::uint64_t max_bytes) const;

  // Flushes this folder (fsync).
  Result<void> sync() const;
  // The identity of the folder held.
  Result<Identity> identity() const;

  // The path the folder was opened by (canonical parent joined with its name).
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.fd(); }

  // Removes the entry `entry` (not a folder) relative to `dir`; "not found" is success; no
  // flush.
  static Result<void> unlink_raw(int dir, std::string_view entry);
  // The names of `dir` without "." and "..", as text (invalid UTF-8 replaced); "CAD build
  // exceeded its file limit" once more than `cap` names were gathered.
  static Result<std::vector<std::string>> names_capped(int dir, std::optional<std::uint64_t> cap);

 private:
  Directory(std::filesystem::path path, vok_os::fs::File fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<void> walk(std::uint64_t max_files, std::uint64_t max_bytes, std::uint64_t& files,
                    std::uint64_t& bytes) const;

  std::filesystem::path path_;
  vok_os::fs::File fd_;
};

}  // namespace vok_cad::storage
