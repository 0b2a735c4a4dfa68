// The project copy's lowest layer: the manifest of a folder (one entry per regular file or
// symbolic link, by its path relative to the folder, with its SHA-256, permission bits and
// size), how a folder is listed (through git in a git work tree, else by walking it), and the
// path rules every relative path crossing between computers passes. A path from another
// computer is hostile: `plain` and `checked` refuse every path that could leave the folder
// (absolute, "..", through a link, a name the file rules refuse) or write into a `.git` folder
// after the first copy, and `link_inside` every link that would point out of it.
//
// Everything here is synchronous file work, for the blocking pool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_host/error.hpp"
#include "vok_os/io_error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_host::copy {

struct Entry {
  std::uint64_t size = 0;           // 0 for a link
  std::uint32_t mode = 0;           // permission bits & 0777; 0 for a link
  std::string sha256;               // of the content, or of a link's target text
  std::optional<std::string> link;  // a link's target
  friend bool operator==(const Entry&, const Entry&) = default;
};
VOK_JSON_CODEC(Entry);

// What to copy of a folder.
struct Selection {
  std::vector<std::string> paths;  // sorted byte-wise, unique
  std::uint64_t bytes = 0;         // of the regular files
  std::size_t files = 0;
  bool from_git = false;
};

class Manifest {
 public:
  std::map<std::string, Entry> entries;  // byte-wise order

  // Re-reads `paths` from `root`: a path gone is removed, a `.git` path skipped.
  Status update(const std::filesystem::path& root, const std::vector<std::string>& paths);
  // The outcome a copy settled for one path: its entry, or none for a deleted path.
  void record_choice(const std::string& path, std::optional<Entry> entry);
  // The stored manifest of the copy `key` (kind "copy_manifest"); empty when none is stored.
  static Result<Manifest> load(const vok_store::Store& store, std::string_view key);
  Status save(const vok_store::Store& store, std::string_view key) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};
VOK_JSON_CODEC(Manifest);

// None when accepted, else the refusal.
std::optional<std::string> plain(std::string_view path);
bool is_git(std::string_view path);
// Whether the last name of `path` is one of the temporary files an incoming transfer writes
// beside its targets (".vok-copy-<pid>-<n>.tmp"); a stop can leave one behind, and none is
// ever part of a copy.
bool is_temporary(std::string_view path);
std::optional<std::string> parents(const std::filesystem::path& root, std::string_view path);
// The full path a receiving side may write or delete, or the refusal; `first` while the
// project's first copy is received (its own `.git` folder may come then, and only then).
vok_core::Expected<std::filesystem::path, std::string> checked(const std::filesystem::path& root,
                                                               std::string_view path, bool first);
std::optional<std::string> link_inside(const std::filesystem::path& root, std::string_view path,
                                       std::string_view target);

vok_os::IoResult<std::string> hash_file(const std::filesystem::path& file);
Result<std::optional<Entry>> entry(const std::filesystem::path& root, std::string_view path);
// The entry of a path the walk of `select` found, from the lstat it made then.
Result<std::optional<Entry>> entry(const std::filesystem::path& root, std::string_view path,
                                   const struct stat& st);
std::optional<std::vector<std::string>> git_files(const std::filesystem::path& root);
Status walk(const std::filesystem::path& root, const std::string& prefix,
            std::vector<std::string>& out);
Result<Selection> select(const std::filesystem::path& root);
// The same, and when the folder was walked (not listed by git, whose paths may name what lies
// beyond a link) the lstat of each selected path, so one pass over a folder stats each file
// once.
Result<Selection> select(const std::filesystem::path& root,
                         std::unordered_map<std::string, struct stat>& walked);
Result<Manifest> scan(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace vok_host::copy
