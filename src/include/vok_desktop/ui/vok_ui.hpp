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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_desktop/error.hpp"
#include "vok_host/handlers.hpp"
#include "vok_host/ui_info.hpp"
#include "vok_server/serve/account_pairing.hpp"

namespace vok_interact::interaction {
class App;
struct Start;
}  // namespace vok_interact::interaction

namespace vok_server {
struct ServedHost;
}  // namespace vok_server

namespace vok_desktop::computers {
struct ComputerSetup;
}  // namespace vok_desktop::computers
namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker
namespace vok_transcribe {
class TranscriptionProvider;
}  // namespace vok_transcribe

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

// What a feature is told once the host is open: the host as the servers see it.
using HostOpened = std::function<void(const vok_server::ServedHost& host)>;

// Holding back the work an earlier process left (its tasks to restart, its open automation
// runs, its reports due) until the program is open: `hold` before the interaction application
// opens, `release` once it is open, with the shown project's id, whose failure fails the start.
struct HeldStart {
  std::function<void()> hold;
  std::function<DesktopResult<void>(std::string_view shown_project)> release;
};

class VokUi {
 public:
  // The builder with every default around the interaction application.
  static VokUi create(vok_interact::interaction::App app);

  VokUi(VokUi&&) noexcept;
  VokUi& operator=(VokUi&&) noexcept;
  ~VokUi();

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
  VokUi access(std::filesystem::path token_file) &&;  // the device access-token file
  VokUi entry(std::string address) &&;                // the page entry for remote clients
  // The account pairing of a headless server (the owner's phone app pairs through the account).
  VokUi account_pairing(vok_server::serve::AccountPairing pairing) &&;
  VokUi push_wait(std::chrono::milliseconds wait) &&;  // the notifications' wait
  // The speech transcription provider of dictation, and the catalog of external agent
  // programs the host offers.
  VokUi transcription_provider(std::shared_ptr<vok_transcribe::TranscriptionProvider> provider) &&;
  VokUi workers(std::shared_ptr<const vok_orchestrate::core::worker::Workers> catalog) &&;
  // Called with the host once opening made it, before anything is served or shown, in the
  // order registered (a feature that serves the host on its own, as mobile continuity does).
  // It runs on the opening thread and must return soon.
  VokUi on_host_open(HostOpened callback) &&;
  // Called after each run of the host's stop, in the order registered: what a feature holds
  // of the host it lets go of there (it must not mind being called twice).
  VokUi on_host_stop(std::function<void()> callback) &&;

  // The composition's hold of what an earlier process left (none: the orchestrators take it
  // up as they are made, while the program opens).
  VokUi held_start(HeldStart held) &&;

  // ---- the feature handlers ----
  // A method of the page named `name` (the features' "reduzuv.…" methods): a window handler
  // is reached with "ext", a project handler with the resource operation "extension" on its
  // project. The last registration of a name wins.
  VokUi window_handler(std::string name, vok_host::WindowHandler handler) &&;
  VokUi project_handler(std::string name, vok_host::ProjectHandler handler) &&;

  // ---- the window's switches ----
  VokUi tray(bool on) &&;
  VokUi start_hidden(bool on) &&;
  // The person's other computers: with a setup, opening makes the computers service and
  // connects every kept computer.
  VokUi computers(computers::ComputerSetup setup) &&;

  // ---- read by the consumers ----
  const vok_interact::interaction::App& app() const;
  const UiInfo& info() const;
  const std::vector<std::string>& extension_scripts() const;
  const vok_interact::interaction::Start& start_options() const;
  const std::optional<std::filesystem::path>& access_file() const;
  const std::optional<std::string>& entry_address() const;
  const std::optional<vok_server::serve::AccountPairing>& account_pairing() const;
  std::chrono::milliseconds push_wait() const;
  const std::shared_ptr<vok_transcribe::TranscriptionProvider>& transcription() const;
  const std::shared_ptr<const vok_orchestrate::core::worker::Workers>& workers() const;
  const std::optional<HeldStart>& held_start() const;
  const std::optional<std::string>& version() const;
  const std::map<std::string, std::string_view>& assets() const;
  const std::set<std::string>& frame_assets() const;
  const std::set<std::string>& wasm_workers() const;
  const std::map<std::string, vok_host::Handler, std::less<>>& handlers() const;
  bool tray() const;
  bool start_hidden() const;
  const std::optional<computers::ComputerSetup>& computers() const;
  const std::vector<HostOpened>& host_opened() const;
  const std::vector<std::function<void()>>& host_stopped() const;

  // Takes the interaction application out; the builder is spent.
  vok_interact::interaction::App take_app() &&;

 private:
  explicit VokUi(vok_interact::interaction::App app);

  // What the builder collected, behind one pointer: the builder moves along the chain without
  // moving the application, and this header names the application's types without their
  // definitions.
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Refuses to expose the computer: with an access-token file given (`serving_with_tokens`), a
// host that has a computer service cannot be served. The refusal is kScreenStaysHere.
inline constexpr std::string_view kScreenStaysHere =
    "this app lets agents use the computer; a runtime other machines connect to must not "
    "(VokBuilder::computer(false) when serving with tokens)";
DesktopResult<void> screen_stays_here(bool host_has_computer, bool serving_with_tokens);

}  // namespace vok_desktop::ui
