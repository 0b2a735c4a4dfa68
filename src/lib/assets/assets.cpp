// The page's file table (assets.hpp): stripping request paths, finding each file in the
// release, the development folders, the registered files or the built-in table, and filling
// the index page template.
#include "vok_desktop/assets/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_core/version.hpp"
#include "vok_desktop/assets/paths.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_web/assets.hpp"

namespace vok_desktop::assets {

namespace {

// Largest page file read from a release or override folder. A page file is read whole into
// memory for each request, so a huge or still growing file planted or damaged there would
// otherwise take the process's memory; a larger one counts as absent (the next source answers).
constexpr std::uint64_t kFolderFileLimit = 64u * 1024 * 1024;

// substr clamps to the text's length, so a text shorter than `start` simply compares unequal.
bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The asset version becomes part of the namespace only when it is a plain token.
bool plain_version(std::string_view version) {
  // Refuses an empty version and characters such as "/" or a space, so the version stays one piece
  // of the address.
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// No backslash, and every "/" piece a plain name (so not absolute, no NUL byte).
bool confined(std::string_view path) {
  return path.find('\\') == std::string_view::npos && plain_pieces(path);
}

// The bytes of the regular file `relative` under `folder`, or none when it cannot be read.
std::optional<std::string> read_under(const std::filesystem::path& folder,
                                      std::string_view relative) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the type check below
  // then turns the pipe away. That check asks the opened file, not the path, so it concerns the
  // very file that is read.
  auto file =
      vok_os::fs::File::open(folder / std::filesystem::path(relative), O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  auto st = file->status();
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto bytes = vok_os::fs::read_bounded(std::move(*file), kFolderFileLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Returns a view of the table's own bytes, so nothing is copied; none when no path matches
// exactly.
std::optional<std::string_view> built_in(std::string_view path) {
  for (const auto& asset : vok_web::assets())
    if (asset.path == path) return asset.bytes;
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would never end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text. index() relies on this: its replacement for the html tag
    // begins with the searched text itself, which would otherwise be found again forever.
    at += to.size();
  }
}

std::string_view theme_text(Theme theme) {
  switch (theme) {
    case Theme::light:
      return "light";
    case Theme::dark:
      return "dark";
    case Theme::system:
      return "system";
  }
  // Reached only by a value outside the enum.
  return "system";
}

}  // namespace

// Each variable that is set turns on its folder, and either one is enough for development mode.
DevelopmentFolders DevelopmentFolders::from_environment() {
  DevelopmentFolders folders;
  if (auto web = vok_os::env::get("VOK_UI_WEB")) folders.web_dir = std::filesystem::path(*web);
  if (auto app = vok_os::env::get("VOK_UI_ASSETS"))
    folders.assets_dir = std::filesystem::path(*app);
  return folders;
}

std::string_view content_type_of(std::string_view path) {
  const auto dot = path.rfind('.');
  // A path without a dot is taken whole as its extension. The comparison is case-sensitive, so
  // "a.PNG" falls through to the general binary type.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

Assets::Assets(Options options)
    : title_(std::move(options.title)),
      scripts_(std::move(options.scripts)),
      extension_scripts_(std::move(options.extension_scripts)),
      styles_(std::move(options.styles)),
      web_dir_(std::move(options.development.web_dir)),
      assets_dir_(std::move(options.development.assets_dir)),
      files_(std::move(options.files)),
      frame_assets_(std::move(options.frame_assets)),
      wasm_workers_(std::move(options.wasm_workers)),
      theme_(options.theme) {
  namespace_ = std::string(vok_core::kVersion);
  // With program version "1.4" and asset version "b7" the namespace is "1.4/b7". A version that is
  // not a plain token is left out and only the program version remains.
  if (options.asset_version && plain_version(*options.asset_version))
    (namespace_ += '/') += *options.asset_version;
}

bool Assets::development() const {
  return web_dir_.has_value() || assets_dir_.has_value();
}

// Swaps the release under the exclusive lock, so it waits for lookups that are reading from the
// old one; none goes back to the other sources.
void Assets::use_release(std::optional<ReleasedAssets> release) {
  std::unique_lock lock(release_lock_);
  release_ = std::move(release);
}

std::string Assets::release_revision() const {
  std::shared_lock lock(release_lock_);
  return release_ ? release_->revision : std::string("embedded");
}

std::string Assets::current_namespace() const {
  std::shared_lock lock(release_lock_);
  // A release adds its revision, so page addresses change whenever the release does.
  return release_ ? namespace_ + "/" + release_->revision : namespace_;
}

// Strips what only versions an address. With namespace "1.4", "/_vok/1.4/js/app.js" becomes
// "js/app.js"; a prefix of another namespace stays on, so the path is looked up as it stands.
std::string Assets::unversioned(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string prefix = "_vok/" + current_namespace() + "/";
  if (starts_with(path, prefix)) path.remove_prefix(prefix.size());
  if (development() && path.size() >= 6 && starts_with(path, "__dev/")) {
    const std::string_view rest = path.substr(6);
    // The length test comes first, since it is what makes rest[16] readable. The 16 hex digits
    // match the length of development_revision(); any value of that form is accepted, not just the
    // current one. The 17 dropped characters are the digits and their slash.
    if (rest.size() > 16 && rest[16] == '/' && std::all_of(rest.begin(), rest.begin() + 16, is_hex))
      path = rest.substr(17);
  }
  return std::string(path);
}

// Strips the address as get() does, so that both judge a request by the same path.
bool Assets::is_frame_asset(std::string_view path) const {
  const std::string stripped = unversioned(path);
  return confined(stripped) && frame_assets_.contains(stripped);
}

bool Assets::is_wasm_worker(std::string_view path) const {
  const std::string stripped = unversioned(path);
  return confined(stripped) && wasm_workers_.contains(stripped);
}

// The first source that has the file wins: the release, then the development folder, then the
// built-in table. The path must already be confined, as nothing is checked here. Bytes read from
// disk are returned owned, built-in ones as a view.
std::optional<std::variant<std::string_view, std::string>> Assets::vok_file(
    std::string_view path) const {
  {
    // Held through the read, so the release cannot be replaced while its folder is in use.
    std::shared_lock lock(release_lock_);
    if (release_)
      if (auto bytes = read_under(release_->dir / "web", path)) return std::move(*bytes);
  }
  if (web_dir_)
    if (auto bytes = read_under(*web_dir_, path)) return std::move(*bytes);
  if (auto bytes = built_in(path)) return *bytes;
  return std::nullopt;
}

// A fingerprint of the development folders made from paths, sizes and modification times, without
// reading any contents.
std::string Assets::development_revision() const {
  std::vector<FileEntry> entries;
  for (const auto* folder : {&web_dir_, &assets_dir_})
    if (*folder) collect_files(**folder, **folder, entries);
  // Directory order is not fixed, so without sorting the same files could give different
  // revisions.
  std::sort(entries.begin(), entries.end());
  vok_core::hash::Blake3 hasher;
  for (const auto& entry : entries) {
    const std::string& path = entry.path.native();
    hasher.update(path);
    unsigned char numbers[24] = {};
    // Written lowest byte first, so the hash does not depend on the machine's byte order: size 258
    // gives 2, 1 and six zeros. The 16 bytes of the time follow.
    for (int i = 0; i < 8; ++i) numbers[i] = static_cast<unsigned char>(entry.size >> (8 * i));
    for (int i = 0; i < 16; ++i)
      numbers[8 + i] = static_cast<unsigned char>(entry.modified_ns >> (8 * i));
    hasher.update(numbers, sizeof numbers);
  }
  const auto digest = hasher.finalize();
  // The first 8 digest bytes make 16 hex digits, the length that unversioned() strips.
  return vok_core::hash::to_hex(digest.data(), 8);
}

// Fills the template on every request, so a changed template, theme attribute source or release
// shows at the next load. Without a template the page is empty and the replacements find nothing.
std::string Assets::index() const {
  std::string page;
  if (auto file = vok_file("index.html")) {
    page = std::visit([](const auto& b) { return vok_core::text::lossy_utf8(b); }, *file);
  }
  std::string styles;
  for (const auto& path : styles_)
    styles += fmt::format("    <link rel=\"stylesheet\" href=\"ext/{}\" />\n", path);
  std::string scripts;
  for (const auto& path : scripts_) scripts += extension_script_line(path, extension_scripts_);
  // Development mode adds the reload script. The page's policy forbids a base element
  // (base-uri 'none'), so none is written: relative addresses resolve against the page's
  // own address, and every answer is sent uncached, so a reload fetches every file anew.
  const std::string reload =
      development() ? "    <script type=\"module\" src=\"js/dev-reload.js\"></script>\n" : "";
  replace_all(page, "<!--vok:title-->", escape(title_));
  replace_all(page, "<!--vok:theme-->", theme_text(theme_));
  replace_all(page, "<html lang=\"en\"",
              "<html lang=\"en\" data-vok-assets=\"" + escape(release_revision()) + "\"");
  // The marker is matched with its indent and line end, so an empty list leaves no blank line.
  replace_all(page, "    <!--vok:styles-->\n", styles);
  replace_all(page, "    <!--vok:scripts-->\n", scripts);
  replace_all(page, "  </head>\n", reload + "  </head>\n");
  return page;
}

// Answers one request: strip the address, refuse unconfined paths, then serve the revision, the
// filled index page, an "ext/" file or a page file. None means not found.
std::optional<Answer> Assets::get(std::string_view request) const {
  std::string path = unversioned(request);
  if (path.empty()) path = "index.html";
  // Must come before any lookup, because the folder reads below join the path to a folder as it
  // is.
  if (!confined(path)) return std::nullopt;
  if (path == "__vok_dev_revision") {
    if (!development()) return std::nullopt;
    return Answer{development_revision(), "text/plain; charset=utf-8"};
  }
  // The template is answered only in its filled form, never as the raw file.
  if (path == "index.html") return Answer{index(), "text/html; charset=utf-8"};
  const std::string_view type = content_type_of(path);
  if (starts_with(path, "ext/")) {
    // Drops the 4 characters of "ext/"; the application's files are searched by the rest, in the
    // order release, development folder, registered files.
    const std::string_view rest = std::string_view(path).substr(4);
    {
      std::shared_lock lock(release_lock_);
      if (release_)
        if (auto bytes = read_under(release_->dir / "consumer", rest))
          return Answer{std::move(*bytes), type};
    }
    if (assets_dir_)
      if (auto bytes = read_under(*assets_dir_, rest)) return Answer{std::move(*bytes), type};
    if (auto it = files_.find(std::string(rest)); it != files_.end())
      return Answer{it->second, type};
    // Ends here, so an unknown "ext/" path is never looked for among the page's own files.
    return std::nullopt;
  }
  if (auto file = vok_file(path)) return Answer{std::move(*file), type};
  return std::nullopt;
}

}  // namespace vok_desktop::assets
