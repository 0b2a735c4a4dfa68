// The builder of the user-interface layer (vok_ui.hpp).
#include "vok_desktop/ui/vok_ui.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_desktop/assets/paths.hpp"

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

VokUi::VokUi(App app) : app_(std::make_unique<App>(std::move(app))) {}

VokUi VokUi::create(App app) {
  return VokUi(std::move(app));
}

VokUi VokUi::stylesheet(std::string path) && {
  info_.styles.push_back(std::move(path));
  return std::move(*this);
}

VokUi VokUi::extension_script(std::string path) && {
  info_.scripts.push_back(path);
  extension_scripts_.push_back(std::move(path));
  return std::move(*this);
}

VokUi VokUi::suggestion(std::string title, std::string prompt) && {
  info_.welcome.suggestions.push_back(Suggestion{std::move(title), std::move(prompt)});
  return std::move(*this);
}

VokUi VokUi::welcome(std::string title, std::string subtitle) && {
  info_.welcome.title = std::move(title);
  info_.welcome.subtitle = std::move(subtitle);
  return std::move(*this);
}

VokUi VokUi::accent(std::string colour) && {
  info_.accent = std::move(colour);
  return std::move(*this);
}

VokUi VokUi::logo(std::string path) && {
  info_.logo = "ext/" + path;
  return std::move(*this);
}

VokUi VokUi::theme(Theme theme) && {
  info_.theme = theme;
  return std::move(*this);
}

VokUi VokUi::asset(std::string path, std::string_view bytes) && {
  assets_.insert_or_assign(std::move(path), bytes);
  return std::move(*this);
}

VokUi VokUi::frame_asset(std::string path, std::string_view bytes) && {
  if (!assets::valid_frame_path(path)) stop_assembly(kBadFramePath);
  frame_assets_.insert("ext/" + path);
  return std::move(*this).asset(std::move(path), bytes);
}

VokUi VokUi::wasm_worker_asset(std::string path, std::string_view bytes) && {
  if (!assets::valid_worker_path(path)) stop_assembly(kBadWorkerPath);
  wasm_workers_.insert("ext/" + path);
  return std::move(*this).asset(std::move(path), bytes);
}

VokUi VokUi::asset_version(std::string version) && {
  asset_version_ = std::move(version);
  return std::move(*this);
}

VokUi VokUi::start(Start start) && {
  start_ = std::move(start);
  return std::move(*this);
}

VokUi VokUi::access(std::filesystem::path token_file) && {
  access_ = std::move(token_file);
  return std::move(*this);
}

VokUi VokUi::entry(std::string address) && {
  entry_ = std::move(address);
  return std::move(*this);
}

VokUi VokUi::window_handler(std::string name, vok_host::WindowHandler handler) && {
  handlers_.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return std::move(*this);
}

VokUi VokUi::project_handler(std::string name, vok_host::ProjectHandler handler) && {
  handlers_.insert_or_assign(std::move(name), vok_host::Handler(std::move(handler)));
  return std::move(*this);
}

VokUi VokUi::push_wait(std::chrono::milliseconds wait) && {
  push_wait_ = wait;
  return std::move(*this);
}

VokUi VokUi::tray(bool on) && {
  tray_ = on;
  return std::move(*this);
}

VokUi VokUi::start_hidden(bool on) && {
  start_hidden_ = on;
  return std::move(*this);
}

VokUi VokUi::ambient_window(bool on) && {
  ambient_window_ = on;
  return std::move(*this);
}

assets::Assets::Options VokUi::asset_options(assets::DevelopmentFolders development) const {
  assets::Assets::Options options;
  options.title = app_->name;
  for (const auto& [path, bytes] : assets_) options.files.emplace(path, std::string(bytes));
  options.scripts = info_.scripts;
  options.extension_scripts = extension_scripts_;
  options.styles = info_.styles;
  options.theme = info_.theme;
  options.asset_version = asset_version_;
  options.development = std::move(development);
  options.frame_assets = frame_assets_;
  options.wasm_workers = wasm_workers_;
  return options;
}

App VokUi::take_app() && {
  return std::move(*app_);
}

DesktopResult<void> screen_stays_here(bool host_has_computer, bool serving_with_tokens) {
  if (serving_with_tokens && host_has_computer)
    return std::unexpected(DesktopError(std::string(kScreenStaysHere)));
  return {};
}

}  // namespace vok_desktop::ui
