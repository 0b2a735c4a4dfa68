// Folder snapshots: the bounded folder walk, copies taken before work starts, the
// comparison afterwards, and the snapshot's JSON file.
#include "vok_runtime/folder/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "fd_io.hpp"
#include "vok_core/json/record.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/file_stamp.hpp"

namespace vok_runtime::folder {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using vok_os::IoError;
using vok_os::fs::File;

// Records path, size and modification time of the files below a folder, copies their bytes aside
// within limits, and later works out what changed. `Before::take` makes the list and the copies;
// `Before::changed` walks again, compares stamps, then bytes where a copy exists, and returns
// earlier contents of files that differ. `save` and `load` carry a snapshot through a JSON file
// between the two. Both sides use the same `walk`, so its skip rules and entry limit apply equally
// before and after.
constexpr std::size_t kMaxEntries = 20'000;
constexpr std::uint64_t kMaxFileCopy = 256ull << 20;
// Limits the copies made by `take` and, separately, the bytes `changed` loads back into memory.
constexpr std::uint64_t kMaxTotalCopy = 512ull << 20;
// Further changed files beyond this number are named in `no_copy` instead of carrying their old
// contents.
constexpr std::size_t kMaxBefore = 50;
constexpr std::size_t kCompareChunk = 8192;
// A saved snapshot of 20,000 files takes a few MiB; anything far larger is not one.
constexpr std::uint64_t kMaxSavedBytes = 64ull << 20;

// ---- the JSON form ----

struct Entry {
  std::string path;
  Seen seen;
};

// The JSON shape of `Before`: the copies path as plain text and the set of copied paths as a list.
struct SavedBefore {
  std::vector<Entry> files;
  std::string copies;
  std::vector<std::string> copied;
};

constexpr auto kSeen = json::record<Seen>("struct Seen", json::field("len", &Seen::len),
                                          json::field("modified_ns", &Seen::modified_ns));
// Read from its two-element array form [path, seen].
constexpr auto kEntry = json::record<Entry>("a file entry", json::field("path", &Entry::path),
                                            json::field("seen", &Entry::seen));
constexpr auto kSaved = json::record<SavedBefore>(
    "struct Before", json::field("files", &SavedBefore::files),
    json::field("copies", &SavedBefore::copies), json::field("copied", &SavedBefore::copied));

// Writes the pair as an array, such as ["src/a.txt", {"len": 12, "modified_ns": 34}].
json::Status json_write(json::Writer& w, const Entry& v) {
  VOK_TRY(w.begin_array());
  VOK_TRY(w.string(v.path));
  VOK_TRY(kSeen.write(w, v.seen));
  return w.end_array();
}
json::Status json_read(const json::In& in, Entry& out) {
  if (in.kind() != json::Kind::array)
    return std::unexpected(json::invalid_type(in, "a file entry of two elements"));
  return kEntry.read(in, out);
}
json::Status json_write(json::Writer& w, const SavedBefore& v) {
  return kSaved.write(w, v);
}
json::Status json_read(const json::In& in, SavedBefore& out) {
  return kSaved.read(in, out);
}

// ---- the walk ----

bool skipped_folder(std::string_view name) {
  return name.starts_with('.') || name == "venv" || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

// Clamps instead of wrapping: times before 1970 become 0 and times too large for 64 bits become
// the maximum.
std::uint64_t nanoseconds_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  if (seconds > (kMax - static_cast<std::uint64_t>(t.tv_nsec)) / 1'000'000'000ull) return kMax;
  return seconds * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

Seen seen_of(const struct stat& st) {
  return Seen{static_cast<std::uint64_t>(st.st_size), nanoseconds_of(st.st_mtim)};
}

// Paths are relative to the walked folder: an empty folder with "a" gives "a", not "/a", and "src"
// with "a" gives "src/a".
std::string joined(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).push_back('/');
  path.append(name);
  return path;
}

// The walk of the folder behind the open `root` (see the header). Each folder is opened
// from the root one name at a time, following no link.
Files walk(const File& root) {
  using vok_os::fs::EntryType;
  Files found;
  // The empty string stands for the root itself. An explicit stack keeps deep trees off the call
  // stack.
  std::vector<std::string> stack{std::string()};
  std::size_t examined = 0;
  while (!stack.empty() && examined < kMaxEntries) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    const auto dir = vok_os::fs::open_folder_below(root, folder);
    // A folder that has vanished or cannot be opened adds no files, and the walk goes on with the
    // next one.
    if (!dir) continue;
    vok_os::fs::Listing listing(*dir);
    while (examined < kMaxEntries) {
      const auto next = listing.next();
      // The end, or an entry that cannot be read: the folder ends here.
      if (!next || !*next) break;
      const vok_os::fs::Entry& entry = **next;
      // Counts every entry, including links and skipped folders, so the limit bounds the work done
      // and not just the files found.
      ++examined;
      EntryType type = entry.type;
      struct stat st {};
      // Files need their size and time, and an unknown type has to be looked up. The type is then
      // taken again from the status, since that is what the stamp belongs to.
      if (type == EntryType::file || type == EntryType::unknown) {
        auto status = vok_os::fs::status_at(*dir, entry.name.data());
        if (!status) continue;
        st = *status;
        type = vok_os::fs::entry_type_of(st);
      }
      if (type == EntryType::file)
        found.emplace_back(joined(folder, entry.name), seen_of(st));
      else if (type == EntryType::folder && !skipped_folder(entry.name))
        stack.push_back(joined(folder, entry.name));
    }
  }
  return found;
}

// The walked folder itself is the caller's choice: a link to it is followed.
vok_os::IoResult<File> open_root(const fs::path& folder) {
  return File::open(folder, O_RDONLY | O_DIRECTORY);
}

fs::path canonical_or_same(const fs::path& path) {
  auto canonical = vok_os::dirs::canonicalize(path);
  return canonical ? std::move(*canonical) : path;
}

// The canonical form of a copies folder that may not exist yet.
fs::path canonical_copies(const fs::path& copies) {
  if (auto canonical = vok_os::dirs::canonicalize(copies)) return std::move(*canonical);
  // Resolving the parent lets the overlap test in `take` compare real locations even before the
  // copies folder has been created.
  if (auto parent = vok_os::dirs::canonicalize(copies.parent_path()))
    return *parent / copies.filename();
  return copies;
}

// Compares whole path components, so /a/bc is not within /a/b. A folder counts as within itself.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The file below `root`, opened without following links.
vok_os::IoResult<File> open_in(const fs::path& root, const std::string& path) {
  return vok_os::fs::open_capture(root, root / path);
}

// Whether the copy and the file hold the same bytes (any failure counts as different).
bool same_as_copy(const fs::path& folder, const fs::path& copies, const std::string& path) {
  auto copy = open_in(copies, path);
  auto file = open_in(folder, path);
  if (!copy || !file) return false;
  auto copy_st = copy->status();
  auto file_st = file->status();
  if (!copy_st || !file_st) return false;
  // Unequal sizes settle the matter without reading any contents.
  if (static_cast<std::uint64_t>(copy_st->st_size) > kMaxFileCopy ||
      copy_st->st_size != file_st->st_size)
    return false;
  char left[kCompareChunk];
  char right[kCompareChunk];
  for (;;) {
    auto a = vok_runtime::detail::read_up_to(*copy, left, kCompareChunk);
    auto b = vok_runtime::detail::read_up_to(*file, right, kCompareChunk);
    if (!a || !b || *a != *b || std::memcmp(left, right, *a) != 0) return false;
    // `read_up_to` comes back short only at the end of the file. A file of 10,000 bytes is
    // compared as 8192 and then 1808 bytes.
    if (*a < kCompareChunk) break;
  }
  // One more read on each side confirms that neither file has grown since the short chunk.
  auto a = vok_runtime::detail::read_up_to(*copy, left, 1);
  auto b = vok_runtime::detail::read_up_to(*file, right, 1);
  return a && b && *a == 0 && *b == 0;
}

}  // namespace

VOK_JSON_CODEC_FROM(Seen, kSeen)

Files files(const fs::path& folder) {
  auto root = open_root(folder);
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (!root) return {};
  return walk(*root);
}

Before Before::take(const fs::path& folder, const fs::path& copies) {
  const fs::path canonical_folder = canonical_or_same(folder);
  const fs::path canonical_copy_folder = canonical_copies(copies);
  Before before{{}, copies, {}};
  // When one folder holds the other, clearing the copies folder could delete the very files being
  // recorded, or the copies would land in the walked tree. Only the list is made then, and
  // `copied` stays empty.
  if (within(canonical_folder, canonical_copy_folder) ||
      within(canonical_copy_folder, canonical_folder)) {
    before.files = folder::files(canonical_folder);
    return before;
  }

  std::error_code ignored;
  fs::remove_all(canonical_copy_folder, ignored);  // a failure shows as missing copies
  before.files = folder::files(canonical_folder);
  std::uint64_t total = 0;
  fs::path made;  // the copy folder made last: files of one folder come one after another
  for (const auto& [path, seen] : before.files) {
    // The sum cannot overflow, as both parts are bounded. A file that does not fit is passed over,
    // not the end of the loop: at 500 MiB a 20 MiB file is skipped and a later 10 MiB one still
    // copied.
    if (seen.len > kMaxFileCopy || total + seen.len > kMaxTotalCopy) continue;
    const fs::path destination = canonical_copy_folder / path;
    if (destination.parent_path() != made) {
      std::error_code ec;
      fs::create_directories(destination.parent_path(), ec);
      if (ec) continue;
      made = destination.parent_path();
    }
    auto source = open_in(canonical_folder, path);
    if (!source) continue;
    // The limit is given again because the file may have grown since the walk; for the same reason
    // `total` adds the bytes really copied, not `seen.len`.
    auto copied = vok_os::fs::copy_bounded(std::move(*source), destination,
                                           std::min(kMaxFileCopy, kMaxTotalCopy - total));
    if (!copied) continue;
    // Entered only after the copy succeeded, so `changed` can rely on this set to know which
    // copies exist.
    before.copied.insert(path);
    total += *copied;
  }
  return before;
}

// New and altered files end in `changed`, vanished ones in `removed`. For each altered or vanished
// file of the snapshot, either the old bytes go to `before` or the path goes to `no_copy`, unless
// the bytes prove to be the same.
Kept Before::changed(const fs::path& folder) const {
  const fs::path canonical_folder = canonical_or_same(folder);
  const fs::path canonical_copy_folder = canonical_or_same(copies);
  Kept kept;

  const Files now = folder::files(canonical_folder);
  // Both maps hold views and pointers into the file lists, so `now` and `files` must not be
  // modified while they are in use.
  std::unordered_map<std::string_view, const Seen*> current;
  current.reserve(now.size());
  for (const auto& [path, seen] : now) current.emplace(path, &seen);
  std::unordered_map<std::string_view, const Seen*> earlier;
  earlier.reserve(files.size());
  for (const auto& [path, seen] : files) earlier.emplace(path, &seen);

  for (const auto& [path, seen] : now) {
    auto it = earlier.find(path);
    if (it == earlier.end() || !(*it->second == seen)) kept.changed.push_back(path);
  }
  // The order is needed by the binary search below, which takes paths out again.
  std::sort(kept.changed.begin(), kept.changed.end());

  std::uint64_t taken = 0;
  for (const auto& [path, seen] : files) {
    auto it = current.find(path);
    if (it != current.end() && *it->second == seen) continue;
    bool exists = it != current.end();
    // Missing from the walk does not prove that a file is gone: a folder or link may now have its
    // name, or the entry limit was reached first. `lstat` follows no link, so even a dangling link
    // counts as existing.
    if (!exists) {
      struct stat st {};
      exists = ::lstat((canonical_folder / path).c_str(), &st) == 0;
      if (!exists) kept.removed.push_back(path);
    }
    // Without any copies nothing can be compared or returned, so the stamps alone decide.
    if (copied.empty()) {
      kept.no_copy.push_back(path);
      continue;
    }
    const bool has_copy = copied.contains(path);
    // A file rewritten with the same bytes has a new time but no new content, so it is taken off
    // the changed list.
    if (exists && has_copy && same_as_copy(canonical_folder, canonical_copy_folder, path)) {
      auto at = std::lower_bound(kept.changed.begin(), kept.changed.end(), path);
      // The path may be absent from the list if it exists but the second walk did not report it as
      // a file.
      if (at != kept.changed.end() && *at == path) kept.changed.erase(at);
      continue;
    }
    if (has_copy && kept.before.size() < kMaxBefore) {
      auto copy = open_in(canonical_copy_folder, path);
      if (copy) {
        // The limit shrinks by what is already loaded. If the copy cannot be read within it,
        // control falls through to `no_copy`.
        auto bytes = vok_os::fs::read_bounded(std::move(*copy),
                                              std::min(kMaxFileCopy, kMaxTotalCopy - taken));
        if (bytes) {
          taken += bytes->size();
          kept.before.push_back(vok_tools::ProducedArtifact::before(
              vok_core::ArtifactKind::Fixed::Blob, path, std::move(*bytes)));
          continue;
        }
      }
    }
    kept.no_copy.push_back(path);
  }
  return kept;
}

// Serializes before opening the file, so a snapshot that cannot be put into JSON leaves an
// existing file untouched.
Status Before::save(const fs::path& file) const {
  SavedBefore saved;
  saved.files.reserve(files.size());
  for (const auto& [path, seen] : files) saved.files.push_back(Entry{path, seen});
  saved.copies = copies.string();
  saved.copied.assign(copied.begin(), copied.end());
  auto text = json::to_text(saved);
  if (!text)
    return std::unexpected(IoError(vok_os::IoErrorKind::invalid_data, text.error().message()));
  File out = VOK_TRY(File::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  VOK_TRY(vok_runtime::detail::write_whole(out, *text));
  // The result of closing is passed on, because a write error may surface only at that point.
  return out.close();
}

// A missing, unreadable or malformed file gives no snapshot, and the caller is not told which it
// was.
std::optional<Before> Before::load(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe.
  auto opened = File::open(file, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::nullopt;
  auto text = vok_os::fs::read_bounded(std::move(*opened), kMaxSavedBytes);
  if (!text) return std::nullopt;
  auto saved = json::from_text<SavedBefore>(*text);
  if (!saved) return std::nullopt;
  Before before{{}, fs::path(saved->copies), {}};
  before.files.reserve(saved->files.size());
  for (auto& entry : saved->files) before.files.emplace_back(std::move(entry.path), entry.seen);
  before.copied.insert(saved->copied.begin(), saved->copied.end());
  return before;
}

Result<std::string> read_capture(const fs::path& folder, const fs::path& relative,
                                 std::uint64_t limit) {
  // The folder may itself be reached through a link, so it is resolved before the relative path is
  // opened below it.
  const fs::path root = canonical_or_same(folder);
  File file = VOK_TRY(vok_os::fs::open_capture(root, root / relative));
  return vok_os::fs::read_bounded(std::move(file), limit);
}

// Lists path and size of files stamped at or after `since`, newest first, plus those named in
// `changed` whatever their time. A named path that the walk does not find is left out.
std::vector<std::pair<std::string, std::uint64_t>> written_since(
    const fs::path& folder, std::chrono::system_clock::time_point since,
    std::span<const std::string> changed) {
  // The start time is first passed through `stamp_floor`, so that it is compared with file stamps
  // on their own terms.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      vok_os::fs::stamp_floor(since).time_since_epoch());
  // A time before 1970 becomes 0, matching the clamp in `nanoseconds_of`; a plain cast would give
  // a huge threshold.
  const std::uint64_t threshold = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
  const std::unordered_set<std::string_view> named(changed.begin(), changed.end());
  Files all = files(folder);
  std::erase_if(all, [&](const auto& entry) {
    return entry.second.modified_ns < threshold && !named.contains(entry.first);
  });
  // Equal times are ordered by path, so the result does not depend on the order of the walk.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.modified_ns != b.second.modified_ns)
      return a.second.modified_ns > b.second.modified_ns;
    return a.first < b.first;
  });
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(all.size());
  for (auto& [path, seen] : all) out.emplace_back(std::move(path), seen.len);
  return out;
}

}  // namespace vok_runtime::folder
