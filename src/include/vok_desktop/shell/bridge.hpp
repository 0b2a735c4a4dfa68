// The page command bridge: the 21 commands the page may send to the window shell (one row
// each: its name, who may send it, its handler), the rule that only the own page may use
// them, the host call `vok_call`, and `vok_subscribe`, which streams the host's event feed to
// a page channel.
//
// The bridge knows nothing of GTK: the window hands it each message a webview posted (the
// caller's label and current address come from the shell, never from the page) with a reply
// to answer once, and gives it the few things only the window can do (`WindowServices`).
// Messages are JSON texts {"cmd": name, "args": {...}}; an answer is the JSON text of the
// result ("null" for null) or a failure, whose chain of messages the page rethrows as its
// error.
//
// The host is reached only through vok_server::ServedHost, the one host interface of every
// transport. The bridge only says who calls (the window's own page, by its label); the host
// checks the scope and removes and sets the private ("_") members of the params itself.
//
// Threads: `dispatch` may be called on any thread (the window calls it on its main thread)
// and never blocks: host calls, the opener and each feed subscription run on threads of the
// bridge's own. Replies and page sends are made from those threads; the window marshals
// them to its main thread. Destroying the bridge cancels every host call and subscription
// and waits for their threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_desktop/error_fwd.hpp"
#include "vok_desktop/shell/browser.hpp"
#include "vok_desktop/shell/detach.hpp"
#include "vok_desktop/shell/own_page.hpp"

namespace vok_server {
struct ServedHost;
}  // namespace vok_server
namespace vok_os::sync {
class SpareThreads;
}  // namespace vok_os::sync

namespace vok_desktop::shell {

// The webview a message came from, as the shell knows it.
struct Caller {
  std::string label;                   // "main", "chat-<id>", "vok-computer-control", ...
  std::optional<std::string> address;  // its current address; none when it cannot be read
};

// The answer to one message: the result's JSON text, or the failure (the page is given its
// chain).
using Answer = DesktopResult<std::string>;
using Reply = std::move_only_function<void(Answer)>;

// Sends one feed message to a page channel of the calling webview. `done` is called once with
// true while the page still listens on the channel, false when it does not (a new page load,
// the page gone); a false ends that subscription.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void send(std::int32_t channel, std::string message,
                    std::move_only_function<void(bool listening)> done) = 0;
};

// What only the window can do.
struct WindowServices {
  // The application ends with this exit status (the page's "quit").
  std::function<void(int status)> quit;
  // Shows the folder chooser (title when given) and calls back once with the chosen folder's
  // path, or none (cancelled, not a path).
  std::function<void(std::optional<std::string> title,
                     std::move_only_function<void(std::optional<std::string>)> done)>
      pick_folder;
  // Opens a web address with the person's default browser (blocking), or gives the failure.
  std::function<DesktopResult<void>(const std::string& url)> open_link;
  // Whether the host has a computer service, and its two controls (absent: none).
  std::function<Answer()> computer_check;
  std::function<std::optional<std::string>()> computer_take_back;
  // A chat's own window (detach.hpp), both blocking. `raise_window` brings the window of a
  // label forward: true when there is one, false when there is none, or the failure.
  // `open_window` makes it and focuses it, or gives the failure.
  std::function<DesktopResult<bool>(const std::string& label)> raise_window;
  std::function<DesktopResult<void>(const DetachedWindow& window)> open_window;
  // The Browser panel's view of a window (browser.hpp), both blocking. `browser_show` places,
  // shows and navigates the view of `show.owner`, creating it when an address is given and the
  // window has the focus: whether it is shown, or the failure. `browser_act` acts on it (no
  // view: nothing), or gives the failure.
  std::function<DesktopResult<bool>(const BrowserShow& show)> browser_show;
  std::function<DesktopResult<void>(const std::string& owner, BrowserAction action)> browser_act;
  // The program's own self-update, when the window runs it (absent: its four commands answer
  // null). `update_status` gives the status's JSON text; `update_check` runs one check to its
  // end (blocking) and gives the status after it, or the refusal; `update_restart` restarts
  // the program on a ready update (blocking; it comes back only with the refusal);
  // `update_events` makes its callback the one that hears every status, the current one first.
  std::function<std::string()> update_status;
  std::function<DesktopResult<std::string>()> update_check;
  std::function<DesktopResult<void>()> update_restart;
  std::function<void(std::function<void(std::string)>)> update_events;
  // The page's own signed updates, when the program runs them (absent: their five commands
  // answer null). Each gives the status's JSON text, or the failure: `page_update_check` runs
  // one check to its end (blocking; while another runs, the status at once),
  // `page_update_apply` swaps the staged release in and reloads the page (blocking),
  // `page_update_ready` is the page's word that it runs a revision; `page_update_events` makes
  // its callback the one that hears every status, the current one first.
  std::function<std::string()> page_update_status;
  std::function<DesktopResult<std::string>()> page_update_check;
  std::function<DesktopResult<std::string>()> page_update_apply;
  std::function<DesktopResult<std::string>(const std::string& revision)> page_update_ready;
  std::function<void(std::function<void(std::string)>)> page_update_events;
};

// The refusal every guarded command gives off the own page.
inline constexpr std::string_view kNotOwnPage = "only the app's own page can use the window";
// Largest message a page may post. A page's message is outside input (another runtime's page
// can be loaded in the window): a larger one is refused unread, or one message could take
// memory without bound.
inline constexpr std::size_t kMessageLimit = 64u * 1024 * 1024;

class Bridge {
 public:
  Bridge(std::shared_ptr<const vok_server::ServedHost> host, WindowServices services,
         ShellValues& values);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge();

  // Handles one message from `caller`; `reply` is called exactly once, possibly later and
  // from another thread. `channel` delivers feed messages to the caller's page.
  void dispatch(const Caller& caller, std::string_view message, Reply reply,
                std::shared_ptr<PageChannel> channel);

  // Subscriptions still forwarding (the bridge's tests).
  std::size_t live_subscriptions_for_testing() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<vok_os::sync::SpareThreads> threads_;
};

// The schemes of the links that open outside the program. The page keeps a link in an answer
// only with one of these (LINK_SCHEMES of web/src/js/links.ts, held to this list by the
// bridge's tests), so a link works in the window exactly when it works in a browser.
inline constexpr std::array<std::string_view, 2> kLinkSchemes{"http", "https"};

// The checks of `vok_open_link`: the address when it may open outside the program, else the
// refusal ("relative URL without a base", the parser's reason, or "only web links open
// outside VOK, not `{scheme}`").
DesktopResult<std::string> outside_link(std::string_view url);

}  // namespace vok_desktop::shell
