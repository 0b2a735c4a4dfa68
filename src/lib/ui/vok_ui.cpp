// The builder of the user-interface layer (vok_ui.hpp).
#include "vok_desktop/ui/vok_ui.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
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
  // A string_view need not end in a NUL, so the length is passed as the precision; that argument
  // must be an int, hence the cast.
  std::fprintf(stderr, "vok-desktop: %.*s\n", static_cast<int>(message.size()), message.data());
  // Flushed by hand because abort does not promise to flush open streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---- the page ----

PageParts& PageParts::stylesheet(std::string path) {
  // Calls add up: paths keep the order of the calls, and a path given twice is listed twice.
  info_.styles.push_back(std::move(path));
  return *this;
}

PageParts& PageParts::extension_script(std::string path) {
  // Copied here because the next line moves the string out. The path goes into both lists, the
  // page's scripts and the extension's own, and asset_options passes on each of them.
  info_.scripts.push_back(path);
  extension_scripts_.push_back(std::move(path));
  return *this;
}

PageParts& PageParts::suggestion(std::string title, std::string prompt) {
  info_.welcome.suggestions.push_back(Suggestion{std::move(title), std::move(prompt)});
  return *this;
}

PageParts& PageParts::welcome(std::string title, std::string subtitle) {
  // Replaces both texts and leaves the suggestions alone, so it can be called before or after
  // suggestion().
  info_.welcome.title = std::move(title);
  info_.welcome.subtitle = std::move(subtitle);
  return *this;
}

PageParts& PageParts::accent(std::string colour) {
  info_.accent = std::move(colour);
  return *this;
}

PageParts& PageParts::logo(std::string path) {
  // The caller gives the path without the prefix: "logo.svg" is stored as "ext/logo.svg". A path
  // that already starts with "ext/" would get it twice.
  info_.logo = "ext/" + path;
  return *this;
}

PageParts& PageParts::theme(Theme theme) {
  info_.theme = theme;
  return *this;
}

PageParts& PageParts::asset(std::string path, std::string_view bytes) {
  // A second asset at the same path replaces the first. Only the view is stored, so the bytes must
  // outlive these parts and the options built from them, as data compiled into the program does.
  assets_.insert_or_assign(std::move(path), bytes);
  return *this;
}

PageParts& PageParts::frame_asset(std::string path, std::string_view bytes) {
  // Checked before anything is stored. A bad path ends the process, so the caller gets no error to
  // handle.
  if (!assets::valid_frame_path(path)) stop_assembly(kBadFramePath);
  // The set holds the path with the prefix, the asset map without it: "a.html" is entered here as
  // "ext/a.html" and there as "a.html". This line must come first, since the next one moves the
  // path away.
  frame_assets_.insert("ext/" + path);
  return asset(std::move(path), bytes);
}

PageParts& PageParts::wasm_worker_asset(std::string path, std::string_view bytes) {
  if (!assets::valid_worker_path(path)) stop_assembly(kBadWorkerPath);
  // Same order as in frame_asset: the prefixed copy is made before the path is moved into the
  // asset map.
  wasm_workers_.insert("ext/" + path);
  return asset(std::move(path), bytes);
}

PageParts& PageParts::asset_version(std::string version) {
  version_ = std::move(version);
  return *this;
}

const UiInfo& PageParts::info() const {
  return info_;
}
const std::vector<std::string>& PageParts::extension_scripts() const {
  return extension_scripts_;
}
const std::optional<std::string>& PageParts::version() const {
  return version_;
}
const std::map<std::string, std::string_view>& PageParts::assets() const {
  return assets_;
}
const std::set<std::string>& PageParts::frame_assets() const {
  return frame_assets_;
}
const std::set<std::string>& PageParts::wasm_workers() const {
  return wasm_workers_;
}

// ---- what opening takes ----

struct OpeningParts::State {
  // Present from the beginning with its default values, while the fields below are optional, so
  // that "never set" stays distinct from "set to an empty value".
  Start start;
  std::optional<std::filesystem::path> access;
  std::optional<std::string> entry;
  std::optional<vok_server::serve::AccountPairing> account_pairing;
  std::optional<computers::ComputerSetup> computers;
};

// The state is allocated here, so the setters and getters use it without a null test. After a move
// the source has none: it may then only be destroyed or assigned to.
OpeningParts::OpeningParts() : state_(std::make_unique<State>()) {}
// The moves and the destructor are defaulted here, below State, because unique_ptr needs the
// complete type to delete it.
OpeningParts::OpeningParts(OpeningParts&&) noexcept = default;
OpeningParts& OpeningParts::operator=(OpeningParts&&) noexcept = default;
OpeningParts::~OpeningParts() = default;

OpeningParts& OpeningParts::start(Start start) {
  state_->start = std::move(start);
  return *this;
}

OpeningParts& OpeningParts::access(std::filesystem::path token_file) {
  state_->access = std::move(token_file);
  return *this;
}

OpeningParts& OpeningParts::entry(std::string address) {
  // An empty address still counts as set: the optional then holds an empty string.
  state_->entry = std::move(address);
  return *this;
}

OpeningParts& OpeningParts::account_pairing(vok_server::serve::AccountPairing pairing) {
  state_->account_pairing = std::move(pairing);
  return *this;
}

OpeningParts& OpeningParts::computers(computers::ComputerSetup setup) {
  state_->computers = std::move(setup);
  return *this;
}

const Start& OpeningParts::start_options() const {
  return state_->start;
}
const std::optional<std::filesystem::path>& OpeningParts::access_file() const {
  return state_->access;
}
const std::optional<std::string>& OpeningParts::entry_address() const {
  return state_->entry;
}
// Shares its name with the setter; the empty argument list selects this one. The same goes for
// computers().
const std::optional<vok_server::serve::AccountPairing>& OpeningParts::account_pairing() const {
  return state_->account_pairing;
}
const std::optional<computers::ComputerSetup>& OpeningParts::computers() const {
  return state_->computers;
}
// ---- what the features add ----

FeatureParts& FeatureParts::transcription_provider(
    std::shared_ptr<vok_transcribe::TranscriptionProvider> provider) {
  // Replaces an earlier provider; ownership is shared with whoever else holds the pointer.
  transcription_ = std::move(provider);
  return *this;
}

FeatureParts& FeatureParts::workers(
    std::shared_ptr<const vok_orchestrate::core::worker::Workers> catalog) {
  workers_ = std::move(catalog);
  return *this;
}

const std::shared_ptr<vok_transcribe::TranscriptionProvider>& FeatureParts::transcription() const {
  return transcription_;
}
const std::shared_ptr<const vok_orchestrate::core::worker::Workers>& FeatureParts::workers() const {
  return workers_;
}

FeatureParts& FeatureParts::window_handler(std::string name, vok_host::WindowHandler handler) {
  // Window and project handlers share one map, so a name has one handler: registering "open" here
  // and then through project_handler leaves only the project one.
  handlers_.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return *this;
}

FeatureParts& FeatureParts::project_handler(std::string name, vok_host::ProjectHandler handler) {
  handlers_.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return *this;
}

FeatureParts& FeatureParts::on_host_open(HostOpened callback) {
  // Callbacks add up, unlike handlers: they keep the order of registration, and one given twice is
  // stored twice.
  host_opened_.push_back(std::move(callback));
  return *this;
}

FeatureParts& FeatureParts::on_host_stop(std::function<void()> callback) {
  host_stopped_.push_back(std::move(callback));
  return *this;
}

FeatureParts& FeatureParts::on_program_open(std::function<void()> callback) {
  program_open_.push_back(std::move(callback));
  return *this;
}

// The std::less<> comparator lets a caller look up a string_view without building a string first.
const std::map<std::string, vok_host::Handler, std::less<>>& FeatureParts::handlers() const {
  return handlers_;
}
const std::vector<HostOpened>& FeatureParts::host_opened() const {
  return host_opened_;
}
const std::vector<std::function<void()>>& FeatureParts::host_stopped() const {
  return host_stopped_;
}
const std::vector<std::function<void()>>& FeatureParts::program_open() const {
  return program_open_;
}

// ---- the builder ----

struct VokUi::Parts {
  explicit Parts(App from) : app(std::move(from)) {}

  App app;
  PageParts page;
  OpeningParts opening;
  FeatureParts features;
  WindowSwitches window;
};

// The parts live in one heap block, so references from page(), opening(), features() and window()
// stay valid when the VokUi itself is moved. A moved-from VokUi has no block, and its accessors
// must not be called.
VokUi::VokUi(App app) : parts_(std::make_unique<Parts>(std::move(app))) {}
VokUi::VokUi(VokUi&&) noexcept = default;
VokUi& VokUi::operator=(VokUi&&) noexcept = default;
VokUi::~VokUi() = default;

VokUi VokUi::create(App app) {
  return VokUi(std::move(app));
}

// Gives the stored object itself, so chained calls change the builder in place; a caller that
// copies the result changes only the copy.
PageParts& VokUi::page() {
  return parts_->page;
}
const PageParts& VokUi::page() const {
  return parts_->page;
}
OpeningParts& VokUi::opening() {
  return parts_->opening;
}
const OpeningParts& VokUi::opening() const {
  return parts_->opening;
}
FeatureParts& VokUi::features() {
  return parts_->features;
}
const FeatureParts& VokUi::features() const {
  return parts_->features;
}
WindowSwitches& VokUi::window() {
  return parts_->window;
}
const WindowSwitches& VokUi::window() const {
  return parts_->window;
}
const App& VokUi::app() const {
  return parts_->app;
}

assets::Assets::Options asset_options(const VokUi& ui, assets::DevelopmentFolders development) {
  assets::Assets::Options options;
  const PageParts& page = ui.page();
  // Reads the app's name, so this must run before take_app moves the app out.
  options.title = ui.app().name;
  options.files = page.assets();  // views of the built-in bytes, never copies
  options.scripts = page.info().scripts;
  options.extension_scripts = page.extension_scripts();
  options.styles = page.info().styles;
  options.theme = page.info().theme;
  options.asset_version = page.version();
  options.development = std::move(development);
  options.frame_assets = page.frame_assets();
  options.wasm_workers = page.wasm_workers();
  return options;
}

// Callable only on an rvalue, as in std::move(ui).take_app(), which marks the handover at the
// call. Afterwards app() refers to a moved-from App, while the page, opening, feature and window
// parts are untouched.
App VokUi::take_app() && {
  return std::move(parts_->app);
}

// Refuses one of the four combinations: with both flags true it returns the kScreenStaysHere
// error, and with either one false it succeeds.
DesktopResult<void> screen_stays_here(bool host_has_computer, bool serving_with_tokens) {
  if (serving_with_tokens && host_has_computer)
    return std::unexpected(DesktopError(std::string(kScreenStaysHere)));
  return {};
}

}  // namespace vok_desktop::ui
