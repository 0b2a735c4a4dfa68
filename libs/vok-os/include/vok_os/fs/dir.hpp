// Folders through descriptors: opening what lies in an open folder without following a
// link, and listing a folder's entries with their types. Every walk of a folder tree that
// must stay inside it (the skill catalog, the instruction search, folder snapshots, the
// workspace) goes through these calls, so each rule below is kept in one place:
//
// - Every descriptor is opened with O_CLOEXEC: no child process inherits one.
// - A symbolic link as the last name is never followed unless the caller says so
//   (`Links::followed`): openat gets O_NOFOLLOW, so a link fails with ELOOP (ENOTDIR where
//   a folder is asked for), and fstatat looks at the link itself.
// - A call the system interrupts (EINTR) is made again; no caller sees EINTR.
// - Failures are the system's error as an IoError (its errno in os_error()); nothing is
//   left open on failure.
//
// A name is one entry of the folder; `open_at` and `status_at` hand it to the system as
// it is, so a name holding "/" is resolved by the system (links in its leading parts
// followed). `open_folder_below` takes a relative path and opens it through no link, in one
// call where the kernel has openat2, else one name at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// Whether a symbolic link as the last name is followed.
enum class Links : bool { refused, followed };

// The type of a folder entry. `unknown`: the file system's listing does not say (some do
// not); ask `entry_type_at`.
enum class EntryType : std::uint8_t { unknown, file, folder, link, other };

// One entry as a listing gives it. `name` points into the listing's buffer: it ends with a
// NUL byte (so `name.data()` can be handed to the system) and is valid until the listing's
// next call.
struct Entry {
  std::string_view name;
  EntryType type = EntryType::unknown;
};

// An entry kept beyond its listing.
struct OwnedEntry {
  std::string name;
  EntryType type = EntryType::unknown;

  friend bool operator==(const OwnedEntry&, const OwnedEntry&) = default;
};

// openat(2) of `name` in the open folder `dir` with `flags` (O_CLOEXEC always added, and
// O_NOFOLLOW unless links are followed); `mode` for a file O_CREAT makes.
IoResult<File> open_at(const File& dir, const char* name, int flags, mode_t mode = 0,
                       Links links = Links::refused);
// The folder `name` of `dir`, read-only, never through a link.
IoResult<File> open_folder_at(const File& dir, const char* name);
// open_folder_at, making the folder first (with `mode`, less the umask) when it is missing.
// A folder someone else makes meanwhile is as good as one made here.
IoResult<File> open_or_make_folder_at(const File& dir, const char* name, mode_t mode = 0777);
// The folder `relative` below `dir`: "/"-separated names, empty and "." ones skipped, none of
// them a link: one openat2 with RESOLVE_NO_SYMLINKS, and where that fails each name opened
// from the one before with open_folder_at (whose error is then the one returned). "" gives a second
// descriptor of `dir`. The path is read by `contained_names` before anything is opened: a name
// holding a NUL byte fails with kind other, "file name contained an unexpected NUL byte"; a ".."
// name or an absolute path with kind permission_denied, "invalid file path".
IoResult<File> open_folder_below(const File& dir, std::string_view relative);

// fstatat(2) of `name` in `dir`: the link itself unless links are followed.
IoResult<struct stat> status_at(const File& dir, const char* name, Links links = Links::refused);
// The type of `name` in `dir` by its status (what a listing leaves `unknown`).
IoResult<EntryType> entry_type_at(const File& dir, const char* name, Links links = Links::refused);
// The entry type a status gives.
EntryType entry_type_of(const struct stat& status);
// mkdirat(2): the folder `name` in `dir` with `mode` (less the umask). A name already
// there fails with EEXIST.
IoResult<void> make_folder_at(const File& dir, const char* name, mode_t mode);

// readlinkat(2): the text of the link `name` in `dir` (EINVAL when it is not a link).
IoResult<std::string> read_link_at(const File& dir, const char* name);
// symlinkat(2): makes `name` in `dir` a link whose text is `target`. A name already there
// fails with EEXIST.
IoResult<void> make_link_at(const std::string& target, const File& dir, const char* name);
// unlinkat(2): removes the file or link `name` of `dir`, or, with `folder`, the empty folder.
IoResult<void> remove_at(const File& dir, const char* name, bool folder = false);
// Removes `name` of `dir` and, when it is a folder, everything below it first. A link is
// removed itself, never followed. A folder whose owner may not write or search it is made
// owner-accessible first. A missing `name` is not an error.
IoResult<void> remove_tree_at(const File& dir, const char* name);

// The entries of an open folder, read straight from the system a buffer at a time
// (getdents64), without "." and "..", in the system's order. The listing uses the folder's
// descriptor and its read position (which it first sets to the start) and does not close
// it: the folder must outlive the listing, and one folder is listed by one listing at a
// time (a descriptor made by `duplicate` shares the position). Opening and looking up
// entries of the folder while it is listed is fine.
class Listing {
 public:
  explicit Listing(const File& folder);
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing();

  // The next entry; none at the end. A failed read is the system's error; the listing then
  // ends.
  IoResult<std::optional<Entry>> next();

 private:
  int fd_;
  bool started_ = false;
  bool ended_ = false;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// Every entry of `folder` as `Listing` gives them, at most `most`.
IoResult<std::vector<OwnedEntry>> entries(
    const File& folder, std::size_t most = std::numeric_limits<std::size_t>::max());

}  // namespace vok_os::fs
