// VokUi: the builder of the user-interface layer. The composition creates it around the
// interaction application, describes the page with its setters (welcome texts, suggestions,
// accent, logo, theme, style sheets, extension scripts), registers the page's own files, and
// hands over what opening or serving needs (start options, the access-token file, the entry
// address). The finished builder goes to exactly one consumer, which takes it by value:
// `open` (open.hpp), `run_window` (run.hpp) or `serve` (serve.hpp).
//
// The builder only collects: it does no input or output and starts nothing. Every setter
// takes the builder by value and gives it back, so calls chain. No setter fails, except
// `frame_asset` and `wasm_worker_asset`, whose paths are the program's own constants: a path
// outside the allowed form stops the program with a message while it is put together.
//
// Registered files are referred to, never copied: the bytes must live for the whole program
// (the program's embedded data).
//
// Threads: a plain value owned by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/error.hpp"
#include "vok_host/setup.hpp"
#include "vok_host/ui_info.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"

namespace vok_desktop::ui {

// The page description lives with the host, which hands it to every page.
using vok_host::Suggestion;
using vok_host::Theme;
using vok_host::UiInfo;
using vok_host::Welcome;

// The stops of `frame_asset` and `wasm_worker_asset`.
inline constexpr std::string_view kBadFramePath =
    "a frame asset needs a confined relative .html path";
inline constexpr std::string_view kBadWorkerPath =
    "a WASM worker needs a confined relative .js path";

class VokUi {
 public:
  // The builder with every default around the interaction application.
  static VokUi create(vok_interact::interaction::App app);

  VokUi(VokUi&&) noexcept = default;
  VokUi& operator=(VokUi&&) noexcept = default;

  // ---- the page description ----
  VokUi stylesheet(std::string path) &&;        // appended to `styles`, repeats kept
  VokUi extension_script(std::string path) &&;  // appended to `scripts` and the extension list
  VokUi suggestion(std::string title, std::string prompt) &&;
  VokUi welcome(std::string title, std::string subtitle) &&;  // an empty text stays empty
  VokUi accent(std::string colour) &&;
  VokUi logo(std::string path) &&;  // the logo becomes "ext/" + path
  VokUi theme(Theme theme) &&;

  // ---- the page's own files ----
  // Puts the bytes under `path` (the last registration wins); no check of the path.
  VokUi asset(std::string path, std::string_view bytes) &&;
  // The path must be a confined relative ".html" path, else the program stops with
  // kBadFramePath; "ext/" + path becomes a framed document.
  VokUi frame_asset(std::string path, std::string_view bytes) &&;
  // The same for a ".js" WebAssembly worker (kBadWorkerPath).
  VokUi wasm_worker_asset(std::string path, std::string_view bytes) &&;
  VokUi asset_version(std::string version) &&;

  // ---- what opening and serving take ----
  VokUi start(vok_interact::interaction::Start start) &&;
  VokUi access(std::filesystem::path token_file) &&;   // the device access-token file
  VokUi entry(std::string address) &&;                 // the page entry for remote clients
  VokUi push_wait(std::chrono::milliseconds wait) &&;  // the notifications' wait

  // ---- the feature handlers ----
  // A method of the page named `name` (the features' "reduzuv.…" methods): a window handler
  // is reached with "ext", a project handler with the resource operation "extension" on its
  // project. The last registration of a name wins.
  VokUi window_handler(std::string name, vok_host::WindowHandler handler) &&;
  VokUi project_handler(std::string name, vok_host::ProjectHandler handler) &&;

  // ---- the window's switches ----
  VokUi tray(bool on) &&;
  VokUi start_hidden(bool on) &&;
  VokUi ambient_window(bool on) &&;

  // ---- read by the consumers ----
  const vok_interact::interaction::App& app() const { return *app_; }
  const UiInfo& info() const { return info_; }
  const std::vector<std::string>& extension_scripts() const { return extension_scripts_; }
  const vok_interact::interaction::Start& start_options() const { return start_; }
  const std::optional<std::filesystem::path>& access_file() const { return access_; }
  const std::optional<std::string>& entry_address() const { return entry_; }
  std::chrono::milliseconds push_wait() const { return push_wait_; }
  const std::optional<std::string>& version() const { return asset_version_; }
  const std::map<std::string, std::string_view>& assets() const { return assets_; }
  const std::set<std::string>& frame_assets() const { return frame_assets_; }
  const std::set<std::string>& wasm_workers() const { return wasm_workers_; }
  const std::map<std::string, vok_host::Handler, std::less<>>& handlers() const {
    return handlers_;
  }
  bool tray() const { return tray_; }
  bool start_hidden() const { return start_hidden_; }
  bool ambient_window() const { return ambient_window_; }

  // The page assets' options of this builder (the files copied into the table).
  assets::Assets::Options asset_options(assets::DevelopmentFolders development) const;

  // Takes the interaction application out; the builder is spent.
  vok_interact::interaction::App take_app() &&;

 private:
  explicit VokUi(vok_interact::interaction::App app);

  // Behind a pointer: the builder moves along the chain without moving the application.
  std::unique_ptr<vok_interact::interaction::App> app_;
  UiInfo info_;
  std::vector<std::string> extension_scripts_;
  vok_interact::interaction::Start start_;
  std::optional<std::filesystem::path> access_;
  std::optional<std::string> entry_;
  std::chrono::milliseconds push_wait_{60'000};
  std::optional<std::string> asset_version_;
  std::map<std::string, std::string_view> assets_;
  std::set<std::string> frame_assets_;
  std::set<std::string> wasm_workers_;
  std::map<std::string, vok_host::Handler, std::less<>> handlers_;
  bool tray_ = false;
  bool start_hidden_ = false;
  bool ambient_window_ = false;
};

// Refuses to expose the computer: with an access-token file given (`serving_with_tokens`), a
// host that has a computer service cannot be served. The refusal is kScreenStaysHere.
inline constexpr std::string_view kScreenStaysHere =
    "this app lets agents use the computer; a runtime other machines connect to must not "
    "(VokBuilder::computer(false) when serving with tokens)";
DesktopResult<void> screen_stays_here(bool host_has_computer, bool serving_with_tokens);

}  // namespace vok_desktop::ui
