// The small rules of the page assets: which paths a frame document or a WebAssembly worker may
// be registered under, the HTML escaping of the index page, the scan of a development folder
// and the script line each application script gets in the index page.
//
// All pure (collect_files reads the file system and swallows its errors); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vok_desktop::assets {

// True when every "/"-separated piece of `path` is a plain name (vok_os::fs::plain_name): no
// empty piece, no "." or "..", no NUL byte.
bool plain_pieces(std::string_view path);

// True for a confined relative ".html" path: not empty, no leading "/", none of "#", "%",
// ":", "?" or a backslash, ending in ".html" (".html" alone passes), and every "/"-separated
// piece a plain name (no empty piece, no "." or "..").
bool valid_frame_path(std::string_view path);

// True when the path ends in ".js" and, with that ending made ".html", is a valid frame path.
bool valid_worker_path(std::string_view path);

// "&" as "&amp;", then "<" as "&lt;", then ">" as "&gt;"; quotation marks stay.
std::string escape(std::string_view text);

// A count of nanoseconds wide enough for any file time the system gives: 64 bits end in the
// year 2554, and a file may carry a later time.
__extension__ typedef unsigned __int128 Nanoseconds;

// One regular file found under a development folder.
struct FileEntry {
  std::filesystem::path path;   // relative to the scanned root
  std::uint64_t size = 0;       // bytes
  Nanoseconds modified_ns = 0;  // since the Unix epoch; 0 when unknown or before it
  friend auto operator<=>(const FileEntry&, const FileEntry&) = default;
};

// Appends every regular file below `folder` (descending into folders; links and other kinds
// skipped), with its path relative to `root`. A folder or entry that cannot be read adds
// nothing. Entries come in the order the system lists them.
void collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::vector<FileEntry>& out);

// The index page's line for one application script `name`:
//   `    <script type="module" src="ext/NAME"></script>` and a line feed, with
//   ` data-vok-extension="STEM"` after the source when `name` is among `extension_names`
//   (STEM: the last "/" piece of the name less a trailing ".js", escaped).
std::string extension_script_line(std::string_view name,
                                  const std::vector<std::string>& extension_names);

}  // namespace vok_desktop::assets
