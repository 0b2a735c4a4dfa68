// The asset path rules (paths.hpp).
#include "vok_desktop/assets/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "vok_core/text/markup.hpp"
#include "vok_os/fs/contained_path.hpp"

namespace vok_desktop::assets {

// Holds the path rules shared by the asset table: which relative paths are acceptable, how a
// folder tree is listed for the development revision, and how an extension's script tag is
// written. The checks build on one another, from worker path to frame path to plain pieces, so
// tightening the lowest one tightens them all.
bool plain_pieces(std::string_view path) {
  return vok_os::fs::contained_names(path, vok_os::fs::HerePieces::refused).has_value();
}

bool valid_frame_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // These characters have a meaning of their own in an address: "#" and "?" would cut the path
  // short, "%" starts an escape and ":" can end a scheme.
  if (path.find_first_of("#%:?\\") != std::string_view::npos) return false;
  if (!path.ends_with(".html")) return false;
  // The file-system reading of the path: relative, and only plain names (its pieces are the
  // "/" pieces once no piece is empty, "." or "..").
  return plain_pieces(path);
}

bool valid_worker_path(std::string_view path) {
  if (!path.ends_with(".js")) return false;
  // Checked as the frame path of the same stem, "w/parse.js" as "w/parse.html", so workers and
  // frames obey the same rules.
  std::string html(path.substr(0, path.size() - 3));
  html += ".html";
  return valid_frame_path(html);
}

std::string escape(std::string_view text) {
  return vok_core::text::escaped(text, vok_core::text::MarkupPlace::content);
}

void collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                   std::vector<FileEntry>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened adds no entries and raises no error.
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path full = it->path();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither folder nor file here and is
    // skipped, which also rules out endless loops through links.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_files(root, full, out);
    } else if (S_ISREG(st.st_mode)) {
      Nanoseconds ns = 0;
      // Times before 1970 count as 0, as the type is unsigned; 5 s and 7 ns give 5000000007.
      if (st.st_mtim.tv_sec >= 0)
        ns = static_cast<Nanoseconds>(st.st_mtim.tv_sec) * 1'000'000'000u +
             static_cast<Nanoseconds>(st.st_mtim.tv_nsec);
      // The full path stands in when no names below the root can be worked out.
      std::filesystem::path relative = full;
      if (auto names = vok_os::fs::names_below(root, full); names && !names->empty()) {
        relative.clear();
        for (const auto& name : *names) relative /= name;
      }
      out.push_back(FileEntry{std::move(relative), static_cast<std::uint64_t>(st.st_size), ns});
    }
  }
}

std::string extension_script_line(std::string_view name,
                                  const std::vector<std::string>& extension_names) {
  std::string line = "    <script type=\"module\" src=\"ext/";
  line += name;
  line += '"';
  // Only scripts listed as extensions get the attribute, which holds the file name without folders
  // and ".js": "tools/clock.js" gives "clock".
  if (std::find(extension_names.begin(), extension_names.end(), name) != extension_names.end()) {
    std::string_view stem = name;
    if (stem.ends_with(".js")) stem.remove_suffix(3);
    if (const auto slash = stem.rfind('/'); slash != std::string_view::npos)
      stem.remove_prefix(slash + 1);
    line += " data-vok-extension=\"";
    line += escape(stem);
    line += '"';
  }
  line += "></script>\n";
  return line;
}

}  // namespace vok_desktop::assets
