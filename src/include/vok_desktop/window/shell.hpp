// The desktop window: a GTK 3 window with a WebKitGTK webview that shows the program's own
// page (and, laid over it where the page asks, the Browser panel's view of web pages), served from
// the program's own URI scheme ("vok://app/..." through the page's file table), and the page
// command bridge installed as the script message handler "vok" (with replies) in the own page's
// content manager only.
//
// What the shell does around the page: the own-page guard of every command (only the own
// scheme counts), the feed delivered to page channels through window.__vokChannel, the
// folder chooser, outside links through the desktop's opener, the navigation guard (the two
// sentinel addresses), page-load counting and the window's close. Every answer of the own
// scheme carries the page's security policy (scripts and frames from the page itself only),
// so no foreign document runs inside the own page where the bridge is reachable.
//
// With a computer service, the computer overlay (vok_desktop/shell/overlay.hpp): the ring and
// the control bar, two windows of their own that follow the feed's computer activity; where
// they cannot be made, the warning kOverlayUnavailable is logged and the window goes on
// without them.
//
// Around the window: a system notification for each question asked while the person is not
// looking at the own page (vok_desktop/notify/questions.hpp), the tray icon with its menu
// when the tray is on (its subscription lines gathered by a task of their own), and the page's
// notification interface (the web Notification API) only in the top frame of the own page:
// every other page and frame has none, and only the own page's permission is granted.
//
// Threads: create, run and every member on the thread that called create (GTK's main
// thread); the bridge's host calls and feed forwarding run on threads of their own and come
// back to the main thread through the main loop. `run` returns when the application ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/bridge.hpp"
#include "vok_desktop/tray/menu.hpp"

namespace vok_server {
struct ServedHost;
}  // namespace vok_server
namespace vok_desktop::assets {
class Assets;
}  // namespace vok_desktop::assets
namespace vok_desktop::ui {
class FirstWindow;
}  // namespace vok_desktop::ui

namespace vok_desktop::window {

struct WindowOptions {
  std::string product_name = "VOK";
  bool tray = false;     // a tray icon; closing the main window hides it
  bool compact = false;  // compact chat is offered (by the tray, when there is one)
  // Closing a window hides it instead of ending the program (the window onto another
  // runtime's page, which keeps its compact state; a later launch brings it back).
  bool hide_on_close = false;
  bool computer = false;  // the host has a computer service (the tray's computer items and
                          // the computer overlay)
  // This program's claim on its store: a later launch brings the main window forward in its
  // full form (`present(false)`), then is answered. None: nobody is answered.
  std::shared_ptr<const ui::FirstWindow> first_window;
  // On the way into compact chat while the main window shows the own page: remembers the app
  // in front for the computer tool; the failure's text, or none. None: nothing is remembered.
  std::function<std::optional<std::string>()> remember_front_app;
  bool start_hidden = false;  // the main window is not shown at start
  int width = 1200;
  int height = 800;
  int min_width = 760;
  int min_height = 540;
  // Where the webview keeps the page's storage; none: nothing is kept after the process.
  std::optional<std::filesystem::path> data_dir;
  bool zoom_keys = false;  // development: Ctrl with +, - and 0 zoom the page
  // The address the main window opens first; none: the page's index in its namespace.
  std::optional<std::string> first_address;
  // The operating system side of the bridge; empty members get the shell's own forms
  // (GTK's folder chooser, the desktop's opener).
  shell::WindowServices services;
  // The computer overlay's accent colour (a CSS colour text); none: the default blue.
  std::optional<std::string> accent;
  // For tests: the reason a window of the computer overlay cannot be made ("vok-computer-target",
  // "vok-computer-control"), or none.
  std::function<std::optional<std::string>(std::string_view label)> overlay_fault;
  // Runs on the main thread when the event loop ends, before `run` returns (the host's
  // stop with its grace period).
  std::function<void()> on_exit;
};

class Shell {
 public:
  struct Impl;

  // Initialises GTK (fails without a display) and builds the main window and its webview.
  static DesktopResult<std::unique_ptr<Shell>> create(
      std::shared_ptr<const vok_server::ServedHost> host,
      std::shared_ptr<const assets::Assets> assets, WindowOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the application ends; its exit status.
  int run();
  // Ends the application with `status` (from any thread).
  void quit(int status);
  // Runs the loop until `done` holds or `limit` passes; whether it held (the window's tests).
  bool run_until_for_testing(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Sends the main webview to `address`.
  void load(const std::string& address);
  // What sends the main window to another runtime's page, from any thread: the visit counter
  // raised (the page left gets no more feed events), then the address loaded, on the main
  // loop; "the window is closing" once it is. It holds the window weakly.
  std::function<DesktopResult<void>(const std::string& address)> visitor() const;

  // The main window's size (logical pixels) and whether it is shown.
  std::pair<int, int> window_size() const;
  bool visible() const;
  // Whether the person is looking at the own page: the main window is shown, has the focus and
  // shows the own page.
  bool looking() const;
  // Brings the main window back: un-minimised, shown and focused.
  void show();
  // Moves the main window into compact chat (420 by 640 points at the top right of the
  // screen, at least 360 by 480) or back to the full frame it had, and brings it forward; the
  // page hears its form ("data-ambient" on its `.app`, the window event "vok:ambient"). With
  // compact chat not offered, compact does nothing. The tray's "Compact chat" and "Open" call
  // it.
  void present(bool compact);
  bool compact() const;

  shell::ShellValues& values();
  const shell::Bridge& bridge() const;

  // How many questions the question notifier has judged, and of those how many while the
  // person was looking (for tests).
  struct QuestionsJudged {
    std::uint64_t judged = 0;
    std::uint64_t looking = 0;
  };
  QuestionsJudged questions_judged_for_testing() const;

  // The pages of the window's webviews, read and driven: the main one, the chats' own windows
  // and the Browser panel's views. Every member on the main thread.
  class Pages {
   public:
    // The main webview's current address, when it can be read.
    std::optional<std::string> main_address_for_testing() const;
    // Loads `html` in the main webview as if it came from `base` (a page of another origin).
    void load_html_for_testing(const std::string& html, const std::string& base);
    // Runs `script` in the page of the webview labelled `label` (the main one, a chat's own
    // window "chat-<id>", a Browser panel's view or a computer overlay's) and gives its value as
    // JSON text, or the script's error; waits for it (running the loop) up to `limit`.
    DesktopResult<std::string> evaluate(const std::string& script, std::chrono::milliseconds limit,
                                        std::string_view label = "main");
    // Writes a PNG picture of the visible main page; waits for it up to `limit`.
    DesktopResult<void> snapshot(const std::filesystem::path& png, std::chrono::milliseconds limit);

    // The chats' own windows by label, each with its title and its page's address.
    struct ChatWindowView {
      std::string label;
      std::string title;
      std::string address;
    };
    std::vector<ChatWindowView> chat_windows() const;
    // Closes a chat's own window as the person does; nothing when there is none.
    void close_chat_window_for_testing(std::string_view label);
    // The Browser panel's views by label ("vok-browser", "vok-browser-<owner>"): the page that
    // owns each, its address, whether it is shown, whether it is loading, and where it lies
    // over its page (points).
    struct BrowserViewState {
      std::string label;
      std::string owner;
      std::string address;
      bool shown = false;
      bool loading = false;
      int x = 0;
      int y = 0;
      int width = 0;
      int height = 0;
    };
    std::vector<BrowserViewState> browser_views_for_testing() const;

   private:
    friend class Shell;
    explicit Pages(Impl& impl) : impl_(&impl) {}
    Impl* impl_;
  };
  Pages pages();

  // The tray menu as its widgets show it, and choosing one of its items; none and false
  // without a tray.
  class TrayControl {
   public:
    std::optional<std::vector<tray::MenuItem>> menu() const;
    bool choose(std::string_view id);

   private:
    friend class Shell;
    explicit TrayControl(Impl& impl) : impl_(&impl) {}
    Impl* impl_;
  };
  TrayControl tray();

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The desktop window's whole run: builds the shell and runs its event loop on the calling
// (main) thread. The exit status: the loop's (0 unless the page's "quit" or `Shell::quit`
// gave another), or 1 after the line "error: {text}" on standard error when the window cannot
// be built (no display, among others).
int run(std::shared_ptr<const vok_server::ServedHost> host,
        std::shared_ptr<const assets::Assets> assets, WindowOptions options);

// A monitor's whole area and its work area (the whole area less the panels and docks the
// window manager keeps clear), in pixels.
struct MonitorAreas {
  int width = 0, height = 0;
  int work_width = 0, work_height = 0;
};
// The size a window of `width` by `height` is given before it is first shown: when it is
// larger than the monitor's work area in either direction, the smaller of the two in each
// direction (and the window is centred); none when it fits.
std::optional<std::pair<int, int>> fitted_size(int width, int height, const MonitorAreas& monitor);

// The policy every answer of the own scheme carries.
extern const std::string_view kPagePolicy;

}  // namespace vok_desktop::window
