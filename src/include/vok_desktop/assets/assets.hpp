// Assets: the file table of the program's own page. Every file the window's page loads and
// every page file the client server hands out goes through Assets::get.
//
// For a request path it decides which prefix to strip ("_vok/<current namespace>/" always,
// "__dev/<16 hex digits>/" in development), where the file comes from (a saved page
// release, the development folders named by VOK_UI_WEB and VOK_UI_ASSETS, the application's
// registered files under "ext/", the page built into the program), its media type by its
// extension, and, for "index.html", the page template filled in with the title, the theme,
// the application's style sheets and scripts, the served revision and, in development, the
// reload script.
//
// Refusals are never errors: a path with a backslash, an absolute path, a "." or ".." piece,
// or a file found nowhere gets no answer (the window falls back to "not found", the server
// to 404).
//
// Thread safety: built once, then shared (std::shared_ptr) by the window and the client
// server; `get` and the other readers may run on any thread at once. The release in use sits
// behind a reader-writer lock (readers take it for the moment of a read; `use_release`
// exclusively); everything else is fixed after construction.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_desktop/assets/development.hpp"
#include "vok_host/ui_info.hpp"

namespace vok_desktop::assets {

// The page's default theme (the host's page description), written into the template's
// default-theme attribute.
using vok_host::Theme;

// A saved page release in use: its folder ("web" holds the page's own files, "consumer" the
// application's) and its revision.
struct ReleasedAssets {
  std::filesystem::path dir;
  std::string revision;
};

// One answer: the bytes (borrowed from the built-in table, or owned) and the media type.
struct Answer {
  std::variant<std::string_view, std::string> bytes;
  std::string_view content_type;

  std::string_view view() const {
    return std::visit([](const auto& b) { return std::string_view(b); }, bytes);
  }
};

class Assets {
 public:
  struct Options {
    std::string title;
    // Registered application files, by path; their bytes borrowed (the program's built-in
    // tables), so they must outlive the table.
    std::map<std::string, std::string_view> files;
    std::vector<std::string> scripts;            // application scripts, in order added
    std::vector<std::string> extension_scripts;  // those that are named extensions
    std::vector<std::string> styles;             // application style sheets, in order added
    Theme theme = Theme::system;
    std::optional<std::string> asset_version;  // the application's (the desktop: "0.21.0")
    DevelopmentFolders development;
    std::set<std::string> frame_assets;  // framed documents ("ext/..." paths)
    std::set<std::string> wasm_workers;  // WebAssembly worker scripts ("ext/..." paths)
  };

  explicit Assets(Options options);
  Assets(const Assets&) = delete;
  Assets& operator=(const Assets&) = delete;

  // The file at a request path, or none.
  std::optional<Answer> get(std::string_view path) const;
  // The request path with its prefixes stripped.
  std::string unversioned(std::string_view path) const;
  // Whether the stripped path names a registered framed document / WebAssembly worker.
  bool is_frame_asset(std::string_view path) const;
  bool is_wasm_worker(std::string_view path) const;

  // Replaces the saved release in use (none: the built-in page).
  void use_release(std::optional<ReleasedAssets> release);
  // The revision of the release in use, or "embedded".
  std::string release_revision() const;
  // The namespace, and "/" and the release's revision while one is in use.
  std::string current_namespace() const;
  // The change stamp of the development folders: 16 lower-case hex digits.
  std::string development_revision() const;
  // Whether VOK_UI_WEB or VOK_UI_ASSETS was set.
  bool development() const;
  // One of the page's own files by its stripped path: the release's "web" folder, then
  // VOK_UI_WEB, then the built-in table; an unreadable file counts as absent.
  std::optional<std::variant<std::string_view, std::string>> vok_file(std::string_view path) const;

  const std::string& title() const { return title_; }
  const std::string& version_namespace() const { return namespace_; }

 private:
  std::string index() const;

  std::string title_;
  std::vector<std::string> scripts_;
  std::vector<std::string> extension_scripts_;
  std::vector<std::string> styles_;
  std::string namespace_;
  std::optional<std::filesystem::path> web_dir_;
  std::optional<std::filesystem::path> assets_dir_;
  std::map<std::string, std::string_view> files_;
  std::set<std::string> frame_assets_;
  std::set<std::string> wasm_workers_;
  Theme theme_;
  mutable std::shared_mutex release_lock_;
  std::optional<ReleasedAssets> release_;
};

// The media type of a stripped path, by the text after its last "." (licence files, "LICENSE"
// or ending in ".LICENSE", are plain text).
std::string_view content_type_of(std::string_view path);

}  // namespace vok_desktop::assets
