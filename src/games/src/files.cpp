// The game tool's file rules (files.hpp).
#include "vok_games/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vok_cad/publish.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_games {

// Excludes slashes and dots, so an accepted name is a single path segment and an ending such as
// ".json" can be added to it. Plain character ranges keep the result independent of the locale.
Result<void> slug(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 60;
  for (char c : text)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  if (!ok)
    return std::unexpected(
        Error("Use a name with up to 60 letters, numbers, hyphens or underscores"));
  return {};
}

// 24 random bytes become 48 hex characters, which also fit the slug alphabet and can serve as a
// folder name.
Result<std::string> token() {
  unsigned char bytes[24];
  if (!vok_core::random::fill(bytes, sizeof bytes))
    return std::unexpected(Error("Cannot create a game identifier"));
  return vok_core::hash::to_hex(bytes, sizeof bytes);
}

namespace files {

namespace {

constexpr std::uint64_t kMiB = 1048576;

struct WebFile {
  std::string_view name;
  std::uint64_t limit;
  // A missing optional file is skipped, while a missing required one fails the whole read.
  bool required;
};
// The limits add up to 117 MiB and 2 KiB, which stays below the 128 MiB that web() allows for the
// folder. Raise that figure too if these grow beyond it.
constexpr WebFile kWeb[] = {
    {"index.html", 131072, true},
    {"index.js", 524288, true},
    {"index.wasm", 64 * kMiB, true},
    {"index.pck", 48 * kMiB, true},
    {"index.png", 2 * kMiB, false},
    {"index.icon.png", 2 * kMiB, false},
    {"index.audio.worklet.js", 131072, false},
    {"index.audio.position.worklet.js", 131072, false},
    {"GODOT-LICENSE.txt", 2048, false},
    {"GODOT-COPYRIGHT.txt", 131072, false},
};

}  // namespace

// Checks a path and splits it: "art/ship.png" gives "art" and "ship.png". Callers open the
// segments one by one or use the call as a pure check.
Result<std::vector<std::string>> relative(std::string_view path) {
  constexpr std::string_view kRelative = "Use a relative project file path";
  if (path.empty() || path.size() > 240) return std::unexpected(Error(std::string(kRelative)));
  // The length 3 is given because the set contains a zero byte; without it the literal would end
  // there and that byte would not be searched for.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return std::unexpected(Error(std::string(kRelative)));
  if (path.front() == '/' || path.back() == '/')
    return std::unexpected(Error(std::string(kRelative)));
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // The empty test catches "a//b". The leading dot test covers ".", ".." and hidden names
    // together, so no segment can climb out of the root.
    if (segment.empty() || segment.size() > 100 || segment.front() == '.')
      return std::unexpected(Error("Hidden paths and parent paths are not supported"));
    segments.emplace_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

// Opens the folders one segment at a time from the root and returns the last one with the file
// name. With create set, missing folders on the way are made, but the root itself must exist.
Result<std::pair<Directory, std::string>> parent(const std::filesystem::path& root,
                                                 std::string_view path, bool create) {
  auto segments = VOK_TRY(relative(path));
  std::string file = segments.back();
  segments.pop_back();
  auto dir = VOK_TRY(Directory::root(root, false));
  for (const auto& segment : segments) dir = VOK_TRY(dir.child(segment, create));
  return std::pair{std::move(dir), std::move(file)};
}

Result<std::string> read(const std::filesystem::path& root, std::string_view path,
                         std::uint64_t limit) {
  auto [dir, file] = VOK_TRY(parent(root, path, false));
  return dir.read(file, limit);
}

Result<void> write(const std::filesystem::path& root, std::string_view path,
                   std::string_view bytes) {
  auto [dir, file] = VOK_TRY(parent(root, path, true));
  return dir.write(file, bytes);
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the old content or the complete new one.
Result<void> atomic_write(const Directory& folder, std::string_view name, std::string_view bytes) {
  // The random part keeps the temporary name from meeting another one in the folder.
  const std::string temporary = "receipt-" + VOK_TRY(token());
  VOK_TRY(folder.write(temporary, bytes));
  VOK_TRY(folder.current());
  const std::string target = VOK_TRY(vok_cad::storage::name(name));
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), target.c_str()) != 0)
    return std::unexpected(Error(std::string("Cannot save game receipt: ") + std::strerror(errno)));
  // Syncs the folder, because the rename is a change to the folder and not to the file's data.
  return folder.sync();
}

// Unlike atomic_write, this refuses a target that already exists, so a published revision is not
// replaced.
Result<void> exclusive_rename(const Directory& folder, std::string_view from, std::string_view to) {
  auto renamed = vok_cad::publish::rename_exclusive(folder.fd(), from, to);
  if (!renamed)
    return std::unexpected(Error("Cannot publish game revision: " + renamed.error().message()));
  return folder.sync();
}

// Fills the job's source folder and makes the empty build folder that the export writes to.
// Returns the asset bytes by game path, so the caller need not read the project again.
Result<std::map<std::string, std::string>> stage(const Directory& job, const Directory& project,
                                                 const BuildFiles& build, std::string_view preset) {
  auto source = VOK_TRY(job.child("source", true));
  (void)VOK_TRY(job.child("build", true));
  for (const auto& [path, text] : build.files) VOK_TRY(write(source.path(), path, text));
  std::map<std::string, std::string> assets;
  std::uint64_t total = 0;
  for (const auto& [game_path, project_path] : build.assets) {
    auto bytes = VOK_TRY(read(project.path(), project_path, 16 * kMiB));
    total += bytes.size();
    // Two assets of 16 MiB reach the limit exactly and pass. The total is tested after each read,
    // before that asset is written.
    if (total > 32 * kMiB) return std::unexpected(Error("Game assets exceed 32 MiB"));
    VOK_TRY(write(source.path(), game_path, bytes));
    assets.emplace(game_path, std::move(bytes));
  }
  // Cannot overwrite a file of the request, because checked() does not accept the ending ".cfg".
  VOK_TRY(source.write("export_presets.cfg", preset));
  return assets;
}

// Returns the files named in kWeb by name; others in the folder count towards its usage limits but
// are not returned.
Result<std::map<std::string, std::string>> web(const Directory& folder) {
  auto dir = VOK_TRY(folder.child("web", false));
  VOK_TRY(dir.usage(16, 128 * kMiB));
  std::map<std::string, std::string> out;
  for (const auto& row : kWeb) {
    auto bytes = dir.read(row.name, row.limit);
    if (bytes) {
      out.emplace(row.name, std::move(*bytes));
      continue;
    }
    struct stat st {};
    const std::string name(row.name);
    // Tells a missing file from one that exists but could not be read. Links are not followed, so
    // a dangling link counts as existing and is reported even for an optional file.
    const bool exists = ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists || row.required) return std::unexpected(bytes.error());
  }
  return out;
}

}  // namespace files

}  // namespace vok_games
