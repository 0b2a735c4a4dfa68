// VokUi: the builder of the user-interface layer. The composition creates it around the
// interaction application, describes the page with its setters (welcome texts, suggestions,
// accent, logo, theme, style sheets, extension scripts), registers the page's own files, and
// hands over what opening or serving needs (start options, the access-token file, the entry
// address). The finished builder goes to exactly one consumer, which takes it by value:
// `open` (open.hpp), `run_window` (run.hpp) or `serve` (serve.hpp).
//
// What it collects comes in four parts, each reached through its accessor: the page
// (`page()`: the look and the page's own files), what opening takes (`opening()`), what the
// features add to the host (`features()`: page methods, the services the host offers them
// through, host open and stop callbacks) and the
// window's switches (`window()`). A feature takes the builder by value, fills its part and
// gives the builder back.
//
// The builder only collects: it does no input or output and starts nothing. Every setter
// gives its part back, so calls chain. No setter fails, except
// `frame_asset` and `wasm_worker_asset`, whose paths are the program's own constants: a path
// outside the allowed form stops the program with a message while it is put together.
//
// Registered files are referred to, never copied: the bytes must live for the whole program
// (the program's embedded data).
//
// Threads: a plain value owned by one thread at a time.
#pragma once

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
#include "vok_desktop/feature_sink.hpp"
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

// The page the builder describes: its look (the host's `UiInfo`) and its own files. Every
// setter gives the part back, so calls chain.
class PageParts {
 public:
  PageParts& stylesheet(std::string path);        // appended to `styles`, repeats kept
  PageParts& extension_script(std::string path);  // appended to `scripts` and the extension list
  PageParts& suggestion(std::string title, std::string prompt);
  PageParts& welcome(std::string title, std::string subtitle);  // an empty text stays empty
  PageParts& accent(std::string colour);
  PageParts& logo(std::string path);  // the logo becomes "ext/" + path
  PageParts& theme(Theme theme);

  // ---- the page's own files ----
  // Puts the bytes under `path` (the last registration wins); no check of the path. The bytes
  // are borrowed, not copied: they must outlive the page served from them (the program's
  // built-in tables do).
  PageParts& asset(std::string path, std::string_view bytes);
  // The path must be a confined relative ".html" path, else the program stops with
  // kBadFramePath; "ext/" + path becomes a framed document.
  PageParts& frame_asset(std::string path, std::string_view bytes);
  // The same for a ".js" WebAssembly worker (kBadWorkerPath).
  PageParts& wasm_worker_asset(std::string path, std::string_view bytes);
  PageParts& asset_version(std::string version);

  const UiInfo& info() const;
  const std::vector<std::string>& extension_scripts() const;
  const std::optional<std::string>& version() const;
  const std::map<std::string, std::string_view>& assets() const;
  const std::set<std::string>& frame_assets() const;
  const std::set<std::string>& wasm_workers() const;

 private:
  UiInfo info_;
  std::vector<std::string> extension_scripts_;
  std::optional<std::string> version_;
  std::map<std::string, std::string_view> assets_;
  std::set<std::string> frame_assets_;
  std::set<std::string> wasm_workers_;
};

// What opening and serving take: the start, the serving's access and entry, the host's
// notifications wait and the other computers.
class OpeningParts {
 public:
  OpeningParts();
  OpeningParts(OpeningParts&&) noexcept;
  OpeningParts& operator=(OpeningParts&&) noexcept;
  ~OpeningParts();

  OpeningParts& start(vok_interact::interaction::Start start);
  OpeningParts& access(std::filesystem::path token_file);  // the device access-token file
  OpeningParts& entry(std::string address);                // the page entry for remote clients
  // The account pairing of a headless server (the owner's phone app pairs through the account).
  OpeningParts& account_pairing(vok_server::serve::AccountPairing pairing);
  // The person's other computers: with a setup, opening makes the computers service and
  // connects every kept computer.
  OpeningParts& computers(computers::ComputerSetup setup);

  const vok_interact::interaction::Start& start_options() const;
  const std::optional<std::filesystem::path>& access_file() const;
  const std::optional<std::string>& entry_address() const;
  const std::optional<vok_server::serve::AccountPairing>& account_pairing() const;
  const std::optional<computers::ComputerSetup>& computers() const;

 private:
  // Behind a pointer, so that this header names the start's and the computers' types without
  // their definitions.
  struct State;
  std::unique_ptr<State> state_;
};

// What the features add to the host: their page methods, the services the host offers them
// through, and what they are told of the host. A feature registers its page methods through
// the sink (feature_sink.hpp) these parts are.
class FeatureParts final : public FeatureSink {
 public:
  // The speech transcription provider of dictation, and the catalog of external agent
  // programs the host offers.
  FeatureParts& transcription_provider(
      std::shared_ptr<vok_transcribe::TranscriptionProvider> provider);
  FeatureParts& workers(std::shared_ptr<const vok_orchestrate::core::worker::Workers> catalog);
  // A method of the page named `name` (the features' "reduzuv.…" methods): a window handler
  // is reached with "ext", a project handler with the resource operation "extension" on its
  // project. The last registration of a name wins.
  FeatureParts& window_handler(std::string name, vok_host::WindowHandler handler) override;
  FeatureParts& project_handler(std::string name, vok_host::ProjectHandler handler) override;
  // Called with the host once opening made it, before anything is served or shown, in the
  // order registered (a feature that serves the host on its own, as mobile continuity does).
  // It runs on the opening thread and must return soon.
  FeatureParts& on_host_open(HostOpened callback);
  // Called after each run of the host's stop, in the order registered: what a feature holds
  // of the host it lets go of there (it must not mind being called twice).
  FeatureParts& on_host_stop(std::function<void()> callback);
  // Called once the program is open, in the order registered: at the end of opening, or where
  // the opener says so (`OpenOptions::tell_open_later`: the served program, after its address
  // line). It runs on the opening thread and must return soon.
  FeatureParts& on_program_open(std::function<void()> callback);

  const std::shared_ptr<vok_transcribe::TranscriptionProvider>& transcription() const;
  const std::shared_ptr<const vok_orchestrate::core::worker::Workers>& workers() const;
  const std::map<std::string, vok_host::Handler, std::less<>>& handlers() const;
  const std::vector<HostOpened>& host_opened() const;
  const std::vector<std::function<void()>>& host_stopped() const;
  const std::vector<std::function<void()>>& program_open() const;

 private:
  std::shared_ptr<vok_transcribe::TranscriptionProvider> transcription_;
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers_;
  std::map<std::string, vok_host::Handler, std::less<>> handlers_;
  std::vector<HostOpened> host_opened_;
  std::vector<std::function<void()>> host_stopped_;
  std::vector<std::function<void()>> program_open_;
};

// The window's switches: the tray, and starting without showing the window.
struct WindowSwitches {
  bool tray = false;
  bool start_hidden = false;
  // The shell offers compact chat, the small ambient window (the tray's "Compact chat").
  bool ambient_window = false;
  // The folder of the page's own saved releases (shell/page_updates.hpp); empty: the window
  // runs no page updates.
  std::filesystem::path page_updates{};
};

class VokUi {
 public:
  // The builder with every default around the interaction application.
  static VokUi create(vok_interact::interaction::App app);

  VokUi(VokUi&&) noexcept;
  VokUi& operator=(VokUi&&) noexcept;
  ~VokUi();

  // The parts the builder collects, each filled and read through its own accessor.
  PageParts& page();
  const PageParts& page() const;
  OpeningParts& opening();
  const OpeningParts& opening() const;
  FeatureParts& features();
  const FeatureParts& features() const;
  WindowSwitches& window();
  const WindowSwitches& window() const;

  const vok_interact::interaction::App& app() const;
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
