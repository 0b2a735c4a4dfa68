// Opening the user-interface host from an assembled builder: the face both the window and the
// headless server begin with.
//
// In order: the page title is the application's name; the approval channel is made; the
// interaction application is opened with the builder's start options and the channel's
// approver; the log goes to "vok.log" in the facade's store root; the page assets are built
// from the builder's files, scripts, style sheets, theme and version; the host is made
// (host.hpp); the features that asked are told the host (`FeatureParts::on_host_open`), and
// after each run of its stop that it stopped (`FeatureParts::on_host_stop`); then that the
// program is open (`FeatureParts::on_program_open`), unless the opener tells them later
// (`OpenOptions::tell_open_later`, `Opened::tell_open`). The only failure
// is the interaction application's (nothing has been started then, and the approval channel
// is closed with the builder). What an earlier process left is taken up while the interaction
// application opens.
#pragma once

#include <functional>
#include <memory>

#include "vok_desktop/assets/development.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/ui/host.hpp"

namespace vok_desktop::assets {
class Assets;
}  // namespace vok_desktop::assets

namespace vok_host {
class WindowPort;
}  // namespace vok_host

namespace vok_desktop::ui {

class VokUi;

struct Opened {
  OpenedHost host;
  // The page's file table; the window's page updates change the release it serves.
  std::shared_ptr<assets::Assets> assets;
  // Tells the features that the program is open, with `OpenOptions::tell_open_later`; does
  // nothing otherwise (opening told them).
  std::function<void()> tell_open;
};

struct OpenOptions {
  assets::DevelopmentFolders development{};  // VOK_UI_WEB, VOK_UI_ASSETS (read once at start)
  bool log_to_file = true;                   // false: the log stays where it goes (tests)
  // The desktop window that shows other runtimes' pages ("attention_go"); none: no window.
  std::shared_ptr<vok_host::WindowPort> window{};
  // True: the features hear that the program is open from `Opened::tell_open` (the served
  // program, once its address line is out), not at the end of opening.
  bool tell_open_later = false;
};

DesktopResult<Opened> open(VokUi ui, OpenOptions options);

}  // namespace vok_desktop::ui
