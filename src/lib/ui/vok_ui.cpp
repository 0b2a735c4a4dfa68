// The builder of the user-interface layer (vok_ui.hpp).
#include "vok_desktop/ui/vok_ui.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_desktop/assets/paths.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/ui/asset_options.hpp"
#include "vok_interact/interaction/app.hpp"

namespace vok_desktop::ui {

namespace json = vok_core::json;
using vok_interact::interaction::App;
using vok_interact::interaction::Start;

namespace {

// A wrong path of the program's own constants: it is put together wrongly, so it stops here,
// before any window or server exists.
[[noreturn]] void stop_assembly(std::string_view message) {
  std::fprintf(stderr, "vok-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

struct VokUi::Parts {
  explicit Parts(App from) : app(std::move(from)) {}

  App app;
  UiInfo info;
  std::vector<std::string> extension_scripts;
  Start start;
  std::optional<std::filesystem::path> access;
  std::optional<std::string> entry;
  std::optional<vok_server::serve::AccountPairing> account_pairing;
  std::chrono::milliseconds push_wait{60'000};
  std::shared_ptr<vok_transcribe::TranscriptionProvider> transcription;
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers;
  std::optional<HeldStart> held_start;
  std::optional<std::string> asset_version;
  std::map<std::string, std::string_view> assets;
  std::set<std::string> frame_assets;
  std::set<std::string> wasm_workers;
  std::map<std::string, vok_host::Handler, std::less<>> handlers;
  bool tray = false;
  bool start_hidden = false;
  std::optional<computers::ComputerSetup> computers;
  std::vector<HostOpened> host_opened;
  std::vector<std::function<void()>> host_stopped;
};

VokUi::VokUi(App app) : parts_(std::make_unique<Parts>(std::move(app))) {}
VokUi::VokUi(VokUi&&) noexcept = default;
VokUi& VokUi::operator=(VokUi&&) noexcept = default;
VokUi::~VokUi() = default;

const App& VokUi::app() const {
  return parts_->app;
}
const UiInfo& VokUi::info() const {
  return parts_->info;
}
const std::vector<std::string>& VokUi::extension_scripts() const {
  return parts_->extension_scripts;
}
const Start& VokUi::start_options() const {
  return parts_->start;
}
const std::optional<std::filesystem::path>& VokUi::access_file() const {
  return parts_->access;
}
const std::optional<std::string>& VokUi::entry_address() const {
  return parts_->entry;
}
const std::optional<vok_server::serve::AccountPairing>& VokUi::account_pairing() const {
  return parts_->account_pairing;
}
std::chrono::milliseconds VokUi::push_wait() const {
  return parts_->push_wait;
}
const std::shared_ptr<vok_transcribe::TranscriptionProvider>& VokUi::transcription() const {
  return parts_->transcription;
}
const std::shared_ptr<const vok_orchestrate::core::worker::Workers>& VokUi::workers() const {
  return parts_->workers;
}
VokUi VokUi::transcription_provider(
    std::shared_ptr<vok_transcribe::TranscriptionProvider> provider) && {
  parts_->transcription = std::move(provider);
  return std::move(*this);
}
VokUi VokUi::workers(std::shared_ptr<const vok_orchestrate::core::worker::Workers> catalog) && {
  parts_->workers = std::move(catalog);
  return std::move(*this);
}
const std::optional<HeldStart>& VokUi::held_start() const {
  return parts_->held_start;
}
VokUi VokUi::held_start(HeldStart held) && {
  parts_->held_start = std::move(held);
  return std::move(*this);
}
const std::optional<std::string>& VokUi::version() const {
  return parts_->asset_version;
}
const std::map<std::string, std::string_view>& VokUi::assets() const {
  return parts_->assets;
}
const std::set<std::string>& VokUi::frame_assets() const {
  return parts_->frame_assets;
}
const std::set<std::string>& VokUi::wasm_workers() const {
  return parts_->wasm_workers;
}
const std::map<std::string, vok_host::Handler, std::less<>>& VokUi::handlers() const {
  return parts_->handlers;
}
bool VokUi::tray() const {
  return parts_->tray;
}
bool VokUi::start_hidden() const {
  return parts_->start_hidden;
}

VokUi VokUi::create(App app) {
  return VokUi(std::move(app));
}

VokUi VokUi::stylesheet(std::string path) && {
  parts_->info.styles.push_back(std::move(path));
  return std::move(*this);
}

VokUi VokUi::extension_script(std::string path) && {
  parts_->info.scripts.push_back(path);
  parts_->extension_scripts.push_back(std::move(path));
  return std::move(*this);
}

VokUi VokUi::suggestion(std::string title, std::string prompt) && {
  parts_->info.welcome.suggestions.push_back(Suggestion{std::move(title), std::move(prompt)});
  return std::move(*this);
}

VokUi VokUi::welcome(std::string title, std::string subtitle) && {
  parts_->info.welcome.title = std::move(title);
  parts_->info.welcome.subtitle = std::move(subtitle);
  return std::move(*this);
}

VokUi VokUi::accent(std::string colour) && {
  parts_->info.accent = std::move(colour);
  return std::move(*this);
}

VokUi VokUi::logo(std::string path) && {
  parts_->info.logo = "ext/" + path;
  return std::move(*this);
}

VokUi VokUi::theme(Theme theme) && {
  parts_->info.theme = theme;
  return std::move(*this);
}

VokUi VokUi::asset(std::string path, std::string_view bytes) && {
  parts_->assets.insert_or_assign(std::move(path), bytes);
  return std::move(*this);
}

VokUi VokUi::frame_asset(std::string path, std::string_view bytes) && {
  if (!assets::valid_frame_path(path)) stop_assembly(kBadFramePath);
  parts_->frame_assets.insert("ext/" + path);
  return std::move(*this).asset(std::move(path), bytes);
}

VokUi VokUi::wasm_worker_asset(std::string path, std::string_view bytes) && {
  if (!assets::valid_worker_path(path)) stop_assembly(kBadWorkerPath);
  parts_->wasm_workers.insert("ext/" + path);
  return std::move(*this).asset(std::move(path), bytes);
}

VokUi VokUi::asset_version(std::string version) && {
  parts_->asset_version = std::move(version);
  return std::move(*this);
}

VokUi VokUi::start(Start start) && {
  parts_->start = std::move(start);
  return std::move(*this);
}

VokUi VokUi::access(std::filesystem::path token_file) && {
  parts_->access = std::move(token_file);
  return std::move(*this);
}

VokUi VokUi::entry(std::string address) && {
  parts_->entry = std::move(address);
  return std::move(*this);
}

VokUi VokUi::account_pairing(vok_server::serve::AccountPairing pairing) && {
  parts_->account_pairing = std::move(pairing);
  return std::move(*this);
}

VokUi VokUi::window_handler(std::string name, vok_host::WindowHandler handler) && {
  parts_->handlers.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return std::move(*this);
}

VokUi VokUi::project_handler(std::string name, vok_host::ProjectHandler handler) && {
  parts_->handlers.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return std::move(*this);
}

VokUi VokUi::computers(computers::ComputerSetup setup) && {
  parts_->computers = std::move(setup);
  return std::move(*this);
}
VokUi VokUi::on_host_open(HostOpened callback) && {
  parts_->host_opened.push_back(std::move(callback));
  return std::move(*this);
}
const std::vector<HostOpened>& VokUi::host_opened() const {
  return parts_->host_opened;
}
VokUi VokUi::on_host_stop(std::function<void()> callback) && {
  parts_->host_stopped.push_back(std::move(callback));
  return std::move(*this);
}
const std::vector<std::function<void()>>& VokUi::host_stopped() const {
  return parts_->host_stopped;
}
const std::optional<computers::ComputerSetup>& VokUi::computers() const {
  return parts_->computers;
}

VokUi VokUi::push_wait(std::chrono::milliseconds wait) && {
  parts_->push_wait = wait;
  return std::move(*this);
}

VokUi VokUi::tray(bool on) && {
  parts_->tray = on;
  return std::move(*this);
}

VokUi VokUi::start_hidden(bool on) && {
  parts_->start_hidden = on;
  return std::move(*this);
}

assets::Assets::Options asset_options(const VokUi& ui, assets::DevelopmentFolders development) {
  assets::Assets::Options options;
  options.title = ui.app().name;
  for (const auto& [path, bytes] : ui.assets()) options.files.emplace(path, std::string(bytes));
  options.scripts = ui.info().scripts;
  options.extension_scripts = ui.extension_scripts();
  options.styles = ui.info().styles;
  options.theme = ui.info().theme;
  options.asset_version = ui.version();
  options.development = std::move(development);
  options.frame_assets = ui.frame_assets();
  options.wasm_workers = ui.wasm_workers();
  return options;
}

App VokUi::take_app() && {
  return std::move(parts_->app);
}

DesktopResult<void> screen_stays_here(bool host_has_computer, bool serving_with_tokens) {
  if (serving_with_tokens && host_has_computer)
    return std::unexpected(DesktopError(std::string(kScreenStaysHere)));
  return {};
}

}  // namespace vok_desktop::ui
