// The Browser panel's view: a second webview laid over the panel's rectangle in the window of
// the page that asked for it, with a website data store of its own. These are its rules
// without GTK: its label, which addresses it may open, where it is placed, whether a local
// address answers, the spacing of downloads handed to the person's browser, and the channels
// its page-load events go to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vok_desktop::shell {

class PageChannel;

// The view's website data store, kept apart from the own page's and across runs.
inline constexpr std::string_view kBrowserStore = "vok-browser-view";
// The refusal of an address the view does not open.
inline constexpr std::string_view kBrowserRefused = "the Browser does not open that address";
// The longest address the page may hand to the view: an address is the page's outside input,
// and one of any length would be parsed, copied to the main loop and handed to WebKit whole.
inline constexpr std::size_t kBrowserUrlLimit = 2u * 1024 * 1024;
// Downloads handed to the person's browser are this far apart at least.
inline constexpr std::uint64_t kDownloadSpacingMs = 3000;
// One connection attempt or name resolution of `reach`.
inline constexpr std::chrono::milliseconds kReachLimit{2000};

// "vok-browser" for the main window's page, "vok-browser-" and the owner's label otherwise.
std::string browser_label(std::string_view owner);

// The page's text as an absolute address in its standard form, or none when it is no absolute
// address. An address of a scheme without a host ("about:blank", "data:text/html,hi") is one.
std::optional<std::string> browser_address(std::string_view text);

// Whether the view may open `address`: never the own page or the sentinels, the shell's own
// schemes ("vok", "ipc", "asset"), local files or a "javascript:" address (a script run in the
// page the view shows). Any other address without a host (about:blank, a data address) may
// open.
bool browser_may_open(std::string_view address);

// A socket address of this computer: an IP address text (IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The socket addresses of this computer that `address` names: for "localhost" and names
// ending in ".localhost" 127.0.0.1 then ::1; a loopback or unspecified IP address itself; the
// port written, else the scheme's default. None for other hosts (no name is looked up), and
// for an address without a host or a port.
std::optional<std::vector<SocketAddress>> this_computer(std::string_view address);

// Whether the address answers, as far as the view can tell without visiting another
// computer: false only when nothing listens on this computer's port or the name resolves to
// nothing; a slow answer, another scheme, another computer's IP address or text that is not a
// URL count as reached. Blocks for at most `limit` per connection attempt or resolution.
bool reach(std::string_view url, std::chrono::milliseconds limit = kReachLimit);

// The view's rectangle in the window's logical points: x and y at least 0, width and height at
// least 1; a value that is missing or not a number becomes its bound.
struct BrowserRect {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
  friend bool operator==(const BrowserRect&, const BrowserRect&) = default;
};
BrowserRect browser_rect(const nlohmann::ordered_json& args);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t epoch_ms();

// The time a download was last handed to the person's browser. `take` answers true when the
// hand-off at `now` may go: more than kDownloadSpacingMs after the last, and this caller won
// the exchange (of downloads arriving together, one goes).
class DownloadGate {
 public:
  bool take(std::uint64_t now_ms);

 private:
  std::atomic<std::uint64_t> last_{0};
};

// The page channel each window's page registered for its view's events, by the page's label.
// A new registration for a label replaces the old one.
class BrowserEvents {
 public:
  void listen(const std::string& owner, std::shared_ptr<PageChannel> page, std::int32_t channel);
  // Sends the event of one page load of its view (browser_event) to the page of `owner`;
  // nothing when none registered. A failed send is ignored.
  void send(std::string_view owner, std::string_view url, bool loading);

 private:
  struct Listener {
    std::shared_ptr<PageChannel> page;
    std::int32_t channel = 0;
  };
  std::mutex lock_;
  std::map<std::string, Listener, std::less<>> listeners_;
};

// The event of one page load of a view: {"url", "loading"}.
nlohmann::ordered_json browser_event(std::string_view url, bool loading);

// The actions of `vok_browser`.
enum class BrowserAction { hide, back, forward, reload, close };
// The action of a text ("hide", "back", "forward", "reload", "close"), in this case exactly.
std::optional<BrowserAction> browser_action(std::string_view text);

// What `vok_browser_show` asks the window to do with the view of `owner`.
struct BrowserShow {
  std::string owner;
  std::optional<std::string> url;  // checked with browser_may_open
  BrowserRect rect;
  // The own-page loads counted when the page asked: a view is not made for a page that has
  // begun to load again since.
  std::uint64_t page_loads = 0;
};

}  // namespace vok_desktop::shell
