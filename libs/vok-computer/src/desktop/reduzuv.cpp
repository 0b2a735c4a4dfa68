// The native worker: its thread and queue, the authority of each job, the worker's record of
// what it last observed, and the `Screen` operations over the engine's Linux platform.
#include "vok_computer/desktop/reduzuv.hpp"
#include "desktop/access.hpp"

#include "evidence.hpp"
#include "guarded.hpp"
#include "picture.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "drovik_core/context.hpp"
#include "drovik_core/observe/live_locator.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/input/person_input.hpp"
#include "drovik_macos/platform.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "drovik_macos/system/windows.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "drovik_macos/x11/x_lost.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_computer::desktop {

namespace dc = drovik_core;
using dc::AdapterError;
using dc::Deadline;
using namespace std::chrono_literals;

using Job = std::move_only_function<void(Worker&)>;

// The senders' side of the worker's queue.
struct Queue {
  vok_os::sync::Mpsc<Job>::Sender tx;
};

// The desktop connections of the operations that run on their caller's thread (the apps, the
// focused window, the access), shared by every handle of one worker and used by one caller at
// a time, as the Linux layer's connections are.
struct Direct {
  explicit Direct(dc::LeaseLocation lease) : native(std::move(lease)), platform(native) {}
  std::mutex mutex;
  drovik_macos::LinuxPlatform native;
  const dc::Platform platform;
};

// What the native thread owns: the Linux platform, the retained-object session of this thread,
// and what the agent last observed (the window, its root and focused elements, the epoch of
// the permit it was observed under) and last opened (the window keys and typing go to).
class Worker {
 public:
  Worker(dc::LeaseLocation lease, std::uint64_t capture_limit);
  // The Linux layer, and the same as the engine reaches it: its interfaces.
  drovik_macos::LinuxPlatform native;
  const dc::Platform platform;
  // How many native objects one look may keep of its own.
  const std::uint64_t capture_limit;
  // This thread's retained objects, or why the session did not start.
  std::optional<drovik_macos::atspi::RetainedRefSession> retained;
  std::string retained_error;
  std::optional<dc::WindowInfo> looked_window;
  std::optional<dc::WindowInfo> approved_window;
  std::vector<std::weak_ptr<const dc::RefEntry>> live_refs;
  std::shared_ptr<const dc::RefEntry> looked_focus;
  std::shared_ptr<const dc::RefEntry> looked_root;
  std::optional<Epoch> look_epoch;

  // A shared copy of `entry`, counted among the live references.
  std::shared_ptr<const dc::RefEntry> keep(dc::RefEntry entry);
  Text<std::vector<dc::WindowInfo>> windows_of(const std::string& app, const Deadline& d);
  // A complete snapshot of `app`'s window (the one `window_id` names, or the chosen one),
  // with only the native objects of live references and of this snapshot retained.
  Text<dc::snapshot::SnapshotResult> snapshot_in_window(
      const Authority& authority, const std::string& app, dc::SnapshotSurface surface,
      std::uint8_t depth, const std::optional<std::string>& window_id);
  // Runs one element action on `entry` through the guard of `authority`, in the engine's
  // default command context: no session, the agent cursor's overlay off.
  Text<void> action(const Authority& authority, const dc::RefEntry& entry, dc::Action act);
  // One pointer event at `point`, sent only once the observed window is proved where it was,
  // in front, and the receiver of the point.
  Text<void> pointer(const Authority& authority, dc::MouseEventKind kind, dc::MouseButton button,
                     dc::Point point);
  // The observation of a plain look or a picture: its epoch, its root, its window.
  void observed(const dc::snapshot::SnapshotResult& snap, const Epoch& epoch);
};

namespace {

constexpr std::size_t kQueueDepth = 16;
constexpr auto kReplyWait = 12s;
constexpr std::uint64_t kNativeBudgetMs = 8000;
constexpr std::size_t kLiveRefLimit = 16384;
constexpr std::size_t kElementLimit = 4096;
constexpr std::size_t kTextLimit = 1'048'576;
constexpr std::uint8_t kLookDepth = 40;

const char* const kUnverifiedWindows =
    "VOK cannot verify every message window. Choose Review after checking the app yourself.";

std::string expired() {
  return error(AdapterError(dc::ErrorCode::policy_denied,
                            "Computer authorization expired before native dispatch")
                   .with_delivery(dc::DeliveryDisposition::not_delivered));
}

Text<Deadline> native_deadline() {
  auto d = Deadline::after(kNativeBudgetMs);
  if (!d) return std::unexpected(error(d.error()));
  return *d;
}

template <class T>
std::unexpected<std::string> fail(T text) {
  return std::unexpected(std::string(std::move(text)));
}

// Runs `body` on this thread over the direct connections. An X server that has gone fails
// their writes instead of ending the program: a SIGPIPE the call raised is taken back.
template <class F>
auto on_caller(Direct& direct, F body) {
  std::lock_guard lock(direct.mutex);
  vok_os::process::PipeSignalBlock pipe;
  pipe.raised();
  return body(direct.native, direct.platform);
}

// Queues `body` on the handle's worker and waits for its reply. The reply crosses in a box of
// its own: the channel then moves one pointer, whatever the reply holds.
//
// The wait also ends when the permit's caller is cancelled. Who goes first, the job starting
// or the caller giving up, is settled by one exchange on `taken`: a job that finds it taken
// does nothing native, and a caller that takes it first knows the job never started.
template <class R, class F>
Answer<R> ask(const OperationPermit& permit, Queue& queue, F body,
              std::optional<Epoch> epoch = std::nullopt) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto taken = std::make_shared<std::atomic<bool>>(false);
  Authority authority{permit, live, std::move(epoch)};
  auto [tx, rx] = vok_os::sync::OneShot<std::unique_ptr<Answer<R>>>::channel();
  Job job = [authority, taken, body = std::move(body), tx = std::move(tx)](Worker& w) mutable {
    auto ok = taken->exchange(true) ? fail("the Computer operation was canceled before dispatch")
                                    : authority.check();
    if (!ok) {
      (void)tx.send(std::make_unique<Answer<R>>(std::unexpected(tool_error(ok.error()))));
      return;
    }
    // The reply is made in its box and then filled in: converted by value instead, g++ 12
    // cannot tell that a menu's fields are set and warns of them.
    auto reply = std::make_unique<Answer<R>>(std::unexpected(tool_error(std::string())));
    if (Text<R> done = body(w, authority); done) {
      if constexpr (std::is_void_v<R>) {
        *reply = {};
      } else {
        *reply = std::move(*done);
      }
    } else {
      *reply = std::unexpected(tool_error(std::move(done.error())));
    }
    (void)tx.send(std::move(reply));
  };
  auto sent = queue.tx.try_send(std::move(job));
  if (!sent)
    return std::unexpected(tool_error(std::string("Computer native queue unavailable: ") +
                                      (sent.error().reason == vok_os::sync::WaitError::full
                                           ? "sending on a full channel"
                                           : "sending on a closed channel") +
                                      " [delivery=NotDelivered]"));
  auto reply = rx.recv_until(permit.cancel, vok_os::sync::Clock::now() + kReplyWait);
  live->store(false, std::memory_order_release);
  if (!reply && reply.error() == vok_os::sync::WaitError::cancelled) {
    if (!taken->exchange(true))
      return std::unexpected(tool_error("the Computer operation was canceled before dispatch"));
    return std::unexpected(
        tool_error("Computer native response unavailable: the caller was canceled while it ran "
                   "[delivery=DeliveryUncertain]; do not retry blindly"));
  }
  if (!reply)
    return std::unexpected(tool_error(std::string("Computer native response unavailable: ") +
                                      (reply.error() == vok_os::sync::WaitError::timed_out
                                           ? "timed out waiting on channel"
                                           : "channel is empty and sending half is closed") +
                                      " [delivery=DeliveryUncertain]; do not retry blindly"));
  return std::move(**reply);
}

// The same, for an operation whose success carries nothing.
template <class F>
Answer<void> ask_void(const OperationPermit& permit, Queue& queue, F body,
                      std::optional<Epoch> epoch = std::nullopt) {
  auto r = ask<std::monostate>(
      permit, queue,
      [body = std::move(body)](Worker& w, const Authority& a) mutable -> Text<std::monostate> {
        VOK_TRY(body(w, a));
        return std::monostate{};
      },
      std::move(epoch));
  if (!r) return std::unexpected(r.error());
  return {};
}

// The window a look, a picture, a frame or a menu is of. One window, or the one with the
// focus. On X only the active window has the focus, so an application that is not in front has
// none: its topmost window (the inventory lists an application's windows bottom to top) is then
// the one it would show first, which is what the focused window of an application in the
// background stands for.
Text<dc::WindowInfo> choose_window(const std::vector<dc::WindowInfo>& windows) {
  if (windows.size() == 1) return windows.front();
  std::vector<const dc::WindowInfo*> focused;
  for (const auto& w : windows)
    if (w.is_focused) focused.push_back(&w);
  if (focused.size() == 1) return *focused.front();
  if (focused.empty() && !windows.empty()) return windows.back();
  return fail("No unique focused native window; choose the target window first");
}

bool has_state(const dc::AccessibilityNode& n, std::string_view state) {
  return std::find(n.states.begin(), n.states.end(), state) != n.states.end();
}

bool same_process(const dc::WindowInfo& a, const dc::WindowInfo& b) {
  return a.id == b.id && a.pid == b.pid && a.process_instance == b.process_instance;
}

// Two inventories list the same windows: as many, none twice, each of the first in the second.
bool same_window_inventory(const std::vector<dc::WindowInfo>& a,
                           const std::vector<dc::WindowInfo>& b) {
  using Key = std::tuple<dc::ProcessId, std::optional<std::string>, std::string>;
  const auto keys = [](const std::vector<dc::WindowInfo>& list, std::set<Key>& out) {
    for (const auto& w : list)
      if (!out.insert({w.pid, w.process_instance, w.id}).second) return false;
    return true;
  };
  if (a.size() != b.size()) return false;
  std::set<Key> first, second;
  if (!keys(a, first) || !keys(b, second)) return false;
  return first == second;
}

std::optional<std::string> present(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// The entry of a snapshot's root element, made from the snapshot alone (no ref path): what
// strict resolution needs to find the window's own element again.
dc::RefEntry root_entry(const dc::snapshot::SnapshotResult& snap) {
  const dc::AccessibilityNode& root = snap.tree;
  dc::RefEntry e;
  e.pid = static_cast<std::uint32_t>(snap.window.pid);
  e.process_instance = snap.window.process_instance;
  e.identity.role = root.role;
  e.identity.name = present(root.name);
  e.identity.value = present(root.value);
  e.identity.description = present(root.description);
  e.identity.identifier = root.identifier;
  e.capabilities.states = root.states;
  e.capabilities.actions = root.actions;
  if (root.bounds) e.bounds_hash = root.bounds->bounds_hash();
  e.source.app = snap.window.app_name;
  e.source.window_id = snap.window.id;
  e.source.window_title = snap.window.title;
  if (snap.window.bounds) e.source.window_bounds_hash = snap.window.bounds->bounds_hash();
  return e;
}

// The first focused element in document order that has a ref.
const dc::RefEntry* snapshot_entry_focused(const dc::AccessibilityNode& node,
                                           const dc::RefMap& refs) {
  if (has_state(node, "focused") && node.ref_id)
    if (const dc::RefEntry* found = refs.get(*node.ref_id)) return found;
  for (const auto& child : node.children)
    if (const dc::RefEntry* found = snapshot_entry_focused(child, refs)) return found;
  return nullptr;
}

// The UTF-16 length of a UTF-8 text.
std::uint64_t utf16_units(std::string_view s) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < s.size();)
    units += vok_core::text::next_scalar(s, i) > 0xFFFF ? 2 : 1;
  return units;
}

// A menu item: the toolkit's menu item, or (GTK) a named menu, which is both the item that
// shows in its parent menu and the menu it opens.
bool menu_item(const dc::AccessibilityNode& n) {
  return n.role == "menuitem" || n.role == "menubaritem" ||
         (n.role == "menu" && n.name && !n.name->empty());
}

bool opens_menu(const dc::AccessibilityNode& item) {
  if (item.role == "menu") return true;
  for (const auto& c : item.children)
    if (c.role == "menu") return true;
  for (const auto& a : item.actions)
    if (vok_core::text::to_lower(a).find("showmenu") != std::string::npos) return true;
  return false;
}

bool ascii_same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The nearest menu items named `name` below `node`, never inside an item's own submenu.
void collect_menu(const dc::AccessibilityNode& node, const std::string& name,
                  std::vector<const dc::AccessibilityNode*>& out) {
  if (menu_item(node)) {
    if (node.name && ascii_same(*node.name, name)) out.push_back(&node);
    return;
  }
  for (const auto& c : node.children) collect_menu(c, name, out);
}

Text<const dc::AccessibilityNode*> unique_menu(const std::vector<dc::AccessibilityNode>& nodes,
                                               const std::string& name) {
  std::vector<const dc::AccessibilityNode*> found;
  for (const auto& n : nodes) collect_menu(n, name, found);
  if (found.size() != 1)
    return std::unexpected("Menu item '" + name +
                           "' is missing or ambiguous [delivery=NotDelivered]");
  return found.front();
}

// The menu items among `node`'s children, items inside containers listed in place.
void menu_children(const dc::AccessibilityNode& node, std::vector<MenuItem>& out) {
  for (const auto& c : node.children) {
    if (out.size() > kElementLimit) return;
    if (!menu_item(c)) {
      menu_children(c, out);
      continue;
    }
    MenuItem m;
    m.name = c.name.value_or("");
    m.disabled = has_state(c, "disabled");
    m.submenu = c.role == "menu";
    for (const auto& k : c.children)
      if (k.role == "menu") m.submenu = true;
    out.push_back(std::move(m));
  }
}

// A key combination written as names joined by "+": the last the key, the others modifiers.
// The Linux layer names keys in lower case ("return", "esc", "a"), so a name is lower-cased.
Text<dc::KeyCombo> combo(const std::string& keys) {
  dc::KeyCombo out;
  std::vector<std::string> pieces{std::string()};
  for (char c : keys) {
    if (c == '+')
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  const std::string key = pieces.back();
  pieces.pop_back();
  if (key.empty()) return fail("A key is required");
  for (const std::string& m : pieces) {
    const std::string l = vok_core::text::to_lower(m);
    if (l == "cmd" || l == "meta")
      out.modifiers.push_back(dc::Modifier::cmd);
    else if (l == "ctrl" || l == "control")
      out.modifiers.push_back(dc::Modifier::ctrl);
    else if (l == "alt" || l == "option")
      out.modifiers.push_back(dc::Modifier::alt);
    else if (l == "shift")
      out.modifiers.push_back(dc::Modifier::shift);
    else
      return std::unexpected("Unknown key modifier: " + m);
  }
  out.key = vok_core::text::to_lower(key);
  return out;
}

// A window title as the model reads it: none when it is only white space, and no control
// characters but tab and line feed.
std::string shown_title(std::string_view title) {
  if (vok_core::text::trim_white_space(title).empty()) return std::string();
  return drovik_macos::process::clean_name(title);
}

// The windows of `app`. An app that is not running is the inventory's APP_NOT_FOUND error,
// which a caller that launches it (`open`) takes for no window; to every other it is the
// answer ("No running application matches '<app>' [delivery=NotDelivered]").
dc::Result<std::vector<dc::WindowInfo>> listed_windows(const dc::Platform& platform,
                                                       const std::string& app, const Deadline& d) {
  dc::WindowQuery query;
  query.app = app;
  return platform.inventory.list_windows(query, d);
}

Text<std::vector<dc::WindowInfo>> windows_in(const dc::Platform& platform, const std::string& app,
                                             const Deadline& d) {
  auto windows = listed_windows(platform, app, d);
  if (!windows) return std::unexpected(error(windows.error()));
  return std::move(*windows);
}

// The applications with a window on screen, front to back; the first is in front.
Text<std::vector<App>> on_screen_apps(drovik_macos::LinuxPlatform& native) {
  const Deadline d = VOK_TRY(native_deadline());
  auto desktop = native.desktop(d);
  if (!desktop) return std::unexpected(error(desktop.error()));
  auto listed = drovik_macos::apps::on_screen(*desktop);
  if (!listed) return std::unexpected(listed.error().message());
  std::vector<App> out;
  for (const auto& a : *listed) out.push_back({a.name, a.pid, a.front});
  return out;
}

// The accessible id of a window's frame, when the frame is found and its properties read.
std::optional<std::string> accessible_id_of(drovik_macos::LinuxPlatform& native,
                                            const dc::WindowInfo& window, const Deadline& d) {
  auto desktop = native.desktop(d);
  if (!desktop) return std::nullopt;
  auto frame = drovik_macos::windows::window_element_for_info(*desktop, window, d);
  if (!frame) return std::nullopt;
  auto props = desktop->bus->properties(*frame, d);
  if (!props.ok()) return std::nullopt;
  return props.value.accessible_id;
}

// The app (its name trimmed, in any letter case, among the apps `apps` lists: those with a
// window on screen) and its focused window: the title as the model reads it, and the window's
// own accessible id, cleaned, when it has one.
Text<WindowMetadata> focused_window_metadata(drovik_macos::LinuxPlatform& native,
                                             const dc::Platform& platform, const std::string& app) {
  const std::vector<App> listed = VOK_TRY(on_screen_apps(native));
  const std::string wanted = vok_core::text::to_lower(vok_core::text::trim_white_space(app));
  const auto found = std::ranges::find_if(
      listed, [&](const App& a) { return vok_core::text::to_lower(a.name) == wanted; });
  if (found == listed.end())
    return std::unexpected(app + " has no open window; computer.open opens it");
  const Deadline d = VOK_TRY(native_deadline());
  // An app gone since the listing has no focused window.
  auto windows = listed_windows(platform, found->name, d);
  if (!windows && windows.error().code() == dc::ErrorCode::app_not_found)
    windows = std::vector<dc::WindowInfo>{};
  if (!windows) return std::unexpected(error(windows.error()));
  std::erase_if(*windows, [&](const dc::WindowInfo& win) {
    return static_cast<std::int64_t>(win.pid) != found->pid;
  });
  auto win = choose_window(*windows);
  if (!win) return std::unexpected(found->name + " has no focused window");
  return WindowMetadata{found->name, shown_title(win->title),
                        window_identifier(accessible_id_of(native, *win, d))};
}

// Select-all in a text field: ctrl+a, on Linux, where cmd is the Super key.
dc::KeyCombo select_all() {
  return dc::KeyCombo{"a", {dc::Modifier::ctrl}};
}

}  // namespace

Worker::Worker(dc::LeaseLocation lease, std::uint64_t capture_limit)
    : native(std::move(lease)), platform(native), capture_limit(capture_limit) {
  auto session = drovik_macos::atspi::RetainedRefSession::start();
  if (session)
    retained.emplace(std::move(*session));
  else
    retained_error = error(session.error());
}

std::shared_ptr<const dc::RefEntry> Worker::keep(dc::RefEntry entry) {
  auto shared = std::make_shared<const dc::RefEntry>(std::move(entry));
  live_refs.push_back(shared);
  return shared;
}

Text<std::vector<dc::WindowInfo>> Worker::windows_of(const std::string& app, const Deadline& d) {
  return windows_in(platform, app, d);
}

Text<dc::snapshot::SnapshotResult> Worker::snapshot_in_window(
    const Authority& authority, const std::string& app, dc::SnapshotSurface surface,
    std::uint8_t depth, const std::optional<std::string>& window_id) {
  VOK_TRY(authority.check());
  if (!retained) return std::unexpected(retained_error);
  std::erase_if(live_refs, [](const auto& r) { return r.expired(); });
  if (live_refs.size() > kLiveRefLimit)
    return fail("Too many live native references; release old observations before continuing");
  std::unordered_set<std::string> keys;
  for (const auto& r : live_refs)
    if (auto entry = r.lock(); entry && entry->identity.retained_object)
      keys.insert(*entry->identity.retained_object);
  retained->retain(keys);
  const Deadline listing = VOK_TRY(native_deadline());
  const auto windows = VOK_TRY(windows_of(app, listing));
  dc::WindowInfo chosen;
  if (window_id) {
    auto it = std::find_if(windows.begin(), windows.end(),
                           [&](const dc::WindowInfo& w) { return w.id == *window_id; });
    if (it == windows.end()) return fail("The recovery window disappeared");
    chosen = *it;
  } else {
    chosen = VOK_TRY(choose_window(windows));
  }
  const std::uint64_t captured = retained->capture_count();
  const Deadline d = VOK_TRY(native_deadline());
  dc::SnapshotOptions options;
  options.include_bounds = true;
  options.surface = surface;
  options.max_depth = depth;
  guard::Guarded guarded(platform, authority);
  auto snap = dc::snapshot::build(guarded.platform(), options, chosen.app_name, chosen.id, d);
  // A build that captured too much lets it all go again, failed or not.
  const bool over = retained->capture_count() - captured > capture_limit;
  if (over) retained->retain(keys);
  if (!snap) return std::unexpected(snap.error().message());
  if (over) return fail("Native retained-object observation limit exceeded");
  if (!snap->complete)
    return fail("The native observation is incomplete; no complete window evidence is available");
  return std::move(*snap);
}

Text<void> Worker::action(const Authority& authority, const dc::RefEntry& entry, dc::Action act) {
  VOK_TRY(authority.check());
  dc::ActionRequest request;
  request.timeout_ms = kNativeBudgetMs;
  // Typing, and items of menus, which are windows of their own over the application's (a
  // pointer's hit test would see them covering the item), go by the element's own interface.
  const bool headed = act.kind != dc::ActionKind::type &&
                      entry.source.surface != dc::SnapshotSurface::menu &&
                      entry.source.surface != dc::SnapshotSurface::menubar;
  request.action = std::move(act);
  request.allow_focus_change = headed;
  request.allow_cursor_move = headed;
  guard::Guarded guarded(platform, authority);
  auto done = dc::ref_action::execute_entry_with_context(guarded.platform(), entry,
                                                         std::move(request), dc::CommandContext{});
  if (!done) return std::unexpected(error(done.error()));
  return {};
}

Text<void> Worker::pointer(const Authority& authority, dc::MouseEventKind kind,
                           dc::MouseButton button, dc::Point point) {
  if (auto valid = point.validate(); !valid) return std::unexpected(error(valid.error()));
  if (!look_epoch) return fail("Take a fresh native observation before pointer input");
  VOK_TRY(look_epoch->check());
  if (!looked_window || !looked_root)
    return fail("Take a fresh look or picture before pointer input [delivery=NotDelivered]");
  const Deadline d = VOK_TRY(native_deadline());
  auto lease = platform.access.acquire_interaction_lease(d);
  if (!lease) return std::unexpected(error(lease.error()));
  auto current = platform.windows.resolve_window_strict(*looked_window, d);
  if (!current) return std::unexpected(error(current.error()));
  const auto& now = current->bounds;
  const auto& then = looked_window->bounds;
  if (!now)
    return fail(then ? "Window moved since observation [delivery=NotDelivered]"
                     : "Window geometry unavailable [delivery=NotDelivered]");
  if (!then || !(now->x == then->x && now->y == then->y && now->width == then->width &&
                 now->height == then->height))
    return fail("Window moved since observation [delivery=NotDelivered]");
  if (!(point.x >= now->x && point.y >= now->y && point.x < now->x + now->width &&
        point.y < now->y + now->height))
    return fail("Point is outside the observed window [delivery=NotDelivered]");
  auto focused = platform.windows.focused_window(d);
  if (!focused) return std::unexpected(error(focused.error()));
  if (!*focused) return fail("No focused native window [delivery=NotDelivered]");
  if (!same_process(**focused, *current))
    return fail("Observed window no longer has focus [delivery=NotDelivered]");
  auto root = platform.tree.resolve_element_strict(*looked_root, d);
  if (!root) return std::unexpected(error(root.error()));
  auto hit = platform.live.hit_test(**root, point, d);
  if (!hit) return std::unexpected(error(hit.error()));
  if (hit->kind != dc::HitTestResult::Kind::target)
    return fail("Exact window pointer receiver could not be proved [delivery=NotDelivered]");
  guard::Guarded guarded(platform, authority);
  dc::MouseEvent event;
  event.kind = kind;
  event.point = point;
  event.button = button;
  auto sent = guarded.platform().input.mouse_event(event, d);
  if (!sent) return std::unexpected(error(sent.error()));
  return {};
}

void Worker::observed(const dc::snapshot::SnapshotResult& snap, const Epoch& epoch) {
  look_epoch = epoch;
  looked_root = keep(root_entry(snap));
  looked_window = snap.window;
}

namespace {

struct Projection {
  Look look;
  Epoch epoch;
  std::weak_ptr<Queue> queue;  // the worker's own, which the controls act through
  Worker* worker;
  const dc::RefMap* refs;
  // Retained object -> the identity text a recovery gave for it.
  const std::map<std::string, std::string>* aliases;
};

}  // namespace

// The control of one element: it queues its action to the worker of the look that made it,
// under the permit of the operation that acts, for as long as the look's epoch holds.
class NativeControl final : public Control {
 public:
  NativeControl(std::optional<Frame> frame, Epoch epoch, std::weak_ptr<Queue> queue,
                std::shared_ptr<const dc::RefEntry> entry)
      : frame_(frame),
        epoch_(std::move(epoch)),
        queue_(std::move(queue)),
        entry_(std::move(entry)) {}

  std::optional<Frame> frame() const override { return frame_; }

 private:
  Answer<void> perform(const ControlAct& what, const OperationPermit& permit) override {
    // A screen bound to no operation has no permit. A permit that no longer holds is refused
    // by the job's authority on the worker ("the Computer operation was canceled before
    // dispatch"), as every queued operation's is.
    const bool bound = permit.epoch && permit.alive;
    if (const auto* replace = std::get_if<ReplaceText>(&what)) {
      if (!bound)
        return std::unexpected(
            tool_error("No current Computer operation authorizes this replacement"));
      if (!entry_) return std::unexpected(tool_error("This element has no native field reference"));
      return execute(permit,
                     {dc::Action::of(dc::ActionKind::focus), press(select_all()),
                      dc::Action::with_text(dc::ActionKind::type, replace->text)},
                     replace->text);
    }
    if (!bound)
      return std::unexpected(tool_error("No current Computer operation authorizes this click"));
    if (!entry_)
      return std::unexpected(tool_error(
          "This informative element has no actionable native reference [delivery=NotDelivered]"));
    static constexpr dc::ActionKind kClicks[] = {
        dc::ActionKind::click, dc::ActionKind::double_click, dc::ActionKind::right_click,
        dc::ActionKind::triple_click};
    const auto kind = std::get<ClickKind>(what);
    return execute(permit, {dc::Action::of(kClicks[static_cast<std::size_t>(kind)])}, std::nullopt);
  }

  static dc::Action press(dc::KeyCombo key) {
    dc::Action a = dc::Action::of(dc::ActionKind::press);
    a.key = std::move(key);
    return a;
  }

  // The actions in order on the entry, in one job; with `expected`, a text replacement: the
  // selection proved whole before the text goes in, and the field read back after.
  Answer<void> execute(const OperationPermit& permit, std::vector<dc::Action> actions,
                       std::optional<std::string> expected) {
    if (auto held = epoch_.check(); !held) return std::unexpected(tool_error(held.error()));
    const std::shared_ptr<Queue> queue = queue_.lock();
    if (!queue)
      return std::unexpected(
          tool_error("Computer native queue unavailable: sending on a closed channel "
                     "[delivery=NotDelivered]"));
    return ask_void(
        permit, *queue,
        [entry = entry_, epoch = epoch_, actions = std::move(actions),
         expected = std::move(expected)](Worker& w, const Authority& step) -> Text<void> {
          std::size_t done = 0;
          for (const dc::Action& action : actions) {
            if (action.kind == dc::ActionKind::type && expected)
              VOK_TRY(select_all_proved(w, step, *entry));
            VOK_TRY(epoch.check());
            if (auto ok = w.action(step, *entry, action); !ok) {
              if (done == 0) return std::unexpected(ok.error());
              return std::unexpected(
                  "Native sequence stopped after " + std::to_string(done) +
                  " completed steps [sequence_delivery=DeliveredUnverified]: " + ok.error());
            }
            ++done;
          }
          if (expected) VOK_TRY(read_back(w, step, *entry, *expected));
          w.looked_focus = entry;
          return {};
        },
        epoch_);
  }

  // The field's text. The Linux layer reports an empty text as no value: a field with a text
  // interface (it answers a selection or a caret) then holds the empty text.
  static dc::Result<std::optional<std::string>> field_text(const dc::Platform& p,
                                                           const dc::NativeElement& field,
                                                           const Deadline& d) {
    auto value = p.live.get_live_value(field, d);
    if (!value || *value) return value;
    auto selection = p.live.get_text_selection(field, d);
    if (!selection) return std::unexpected(std::move(selection.error()));
    if (!*selection) return std::optional<std::string>();
    return std::optional<std::string>(std::string());
  }

  // The field's whole value is selected, so typing replaces it (an empty field needs nothing).
  static Text<void> select_all_proved(Worker& w, const Authority& step, const dc::RefEntry& entry) {
    VOK_TRY(step.check());
    const Deadline d = VOK_TRY(native_deadline());
    guard::Guarded guarded(w.platform, step);
    const dc::Platform& p = guarded.platform();
    auto field = p.tree.resolve_element_strict(entry, d);
    if (!field) return std::unexpected(error(field.error()));
    auto value = field_text(p, **field, d);
    if (!value) return std::unexpected(error(value.error()));
    if (!*value)
      return fail(
          "Field value unavailable after select-all [sequence_delivery=DeliveredUnverified]");
    if (!(*value)->empty()) {
      auto selection = p.live.get_text_selection(**field, d);
      if (!selection) return std::unexpected(error(selection.error()));
      const auto& s = *selection;
      if (!s || s->start != 0 || s->end - s->start != utf16_units(**value))
        return fail(
            "Select-all could not be proved on the bound field "
            "[sequence_delivery=DeliveredUnverified]; text was not inserted");
    }
    return step.check();
  }

  static Text<void> read_back(Worker& w, const Authority& step, const dc::RefEntry& entry,
                              const std::string& expected) {
    const auto unreadable = [] {
      return fail(
          "Native replacement could not read back the field [delivery=DeliveredUnverified]; do "
          "not retry");
    };
    if (!step.check()) return unreadable();
    auto d = Deadline::after(kNativeBudgetMs);
    if (!d) return unreadable();
    guard::Guarded guarded(w.platform, step);
    auto field = guarded.platform().tree.resolve_element_strict(entry, *d);
    if (!field) return unreadable();
    auto value = field_text(guarded.platform(), **field, *d);
    if (!value || !*value) return unreadable();
    if (**value != expected)
      return fail(
          "Native replacement did not produce the exact requested value "
          "[delivery=DeliveredUnverified]; do not retry");
    return {};
  }

  std::optional<Frame> frame_;
  Epoch epoch_;
  std::weak_ptr<Queue> queue_;
  std::shared_ptr<const dc::RefEntry> entry_;
};

namespace {

Text<void> project(const dc::AccessibilityNode& node, Projection& p) {
  if (truncated(node)) return fail("Native subtree truncated; window evidence refused");
  for (const auto* field : {&node.name, &node.value, &node.description}) {
    if (!*field) continue;
    if (p.look.text.size() + (*field)->size() >= kTextLimit)
      return fail("Window text exceeds Computer's private evidence limit");
    p.look.text += **field;
    p.look.text.push_back('\n');
  }
  if (node.name || node.value || node.description || node.identifier || node.ref_id) {
    if (p.look.elements.size() == kElementLimit)
      return fail("Window exceeds Computer's private evidence element limit");
    std::shared_ptr<const dc::RefEntry> entry;
    if (node.ref_id)
      if (const dc::RefEntry* found = p.refs->get(*node.ref_id)) entry = p.worker->keep(*found);
    Element e;
    e.ref = p.look.elements.size() + 1;
    e.role = role_text(node.role);
    e.name = node.name ? first_chars(identity_text(*node.name), 120) : "";
    e.value = node.value;
    e.disabled = has_state(node, "disabled");
    e.selected = has_state(node, "selected");
    const auto alias =
        node.retained_object ? p.aliases->find(*node.retained_object) : p.aliases->end();
    if (alias != p.aliases->end())
      e.identifier = alias->second;
    else if (node.identifier)
      e.identifier = identity_text(node.identifier->text);
    if (node.description) e.description = first_chars(identity_text(*node.description), 1000);
    e.focused = has_state(node, "focused");
    if (node.bounds)
      e.frame = Frame{node.bounds->x, node.bounds->y, node.bounds->width, node.bounds->height};
    p.look.controls.push_back(
        std::make_shared<NativeControl>(e.frame, p.epoch, p.queue, std::move(entry)));
    p.look.elements.push_back(std::move(e));
  }
  for (const auto& child : node.children) VOK_TRY(project(child, p));
  return {};
}

// The identity texts a message recovery recorded (the conversation's, the composer's).
struct Legacy {
  std::string conversation;
  std::string composer;
};

// The element that carries `text` as its identifier in `window`, found by a live query: none
// adds nothing; one maps its retained object to the text; an uncertain or ambiguous answer
// refuses the look.
Text<void> legacy_alias(Worker& w, const Authority& authority, const dc::WindowInfo& window,
                        const std::string& text, std::map<std::string, std::string>& aliases) {
  const Deadline d = VOK_TRY(native_deadline());
  dc::LocatorQuery query;
  query.identifier = text;
  dc::LocatorQueryOptions options{dc::LocatorSelection{dc::LocatorSelection::All{}}, d,
                                  dc::RefMode::selected, dc::SnapshotSurface::window, 50};
  guard::Guarded guarded(w.platform, authority);
  auto found = dc::resolve::resolve_query(guarded.platform(), query,
                                          dc::ObservationRoot::window(window), options);
  if (!found) return std::unexpected(found.error().message());
  if (!found->authoritative || !found->selection_complete || found->match_count > 1 ||
      found->matches.size() > 1)
    return fail("Legacy message identity is incomplete or ambiguous");
  if (found->matches.empty()) return {};
  dc::RefEntry entry = std::move(found->matches.front()).into_entry();
  if (!entry.identity.retained_object)
    return fail("Legacy message identity has no retained object");
  aliases[*entry.identity.retained_object] = text;
  return {};
}

// A look at `app`'s window (`window_id`'s for a recovery): its elements numbered with their
// controls, its text. A plain look becomes the worker's observation; a recovery look, which
// also maps the recorded identities onto the elements that carry them, changes nothing.
Text<Look> look_in_window(Worker& w, const Authority& authority, const Epoch& epoch,
                          const std::weak_ptr<Queue>& queue, const std::string& app,
                          const std::optional<std::string>& window_id,
                          const Legacy* legacy = nullptr) {
  auto snap = VOK_TRY(
      w.snapshot_in_window(authority, app, dc::SnapshotSurface::window, kLookDepth, window_id));
  std::map<std::string, std::string> aliases;
  if (legacy)
    for (const std::string* text : {&legacy->conversation, &legacy->composer})
      VOK_TRY(legacy_alias(w, authority, snap.window, *text, aliases));
  Projection p{Look{}, epoch, queue, &w, &snap.refs, &aliases};
  p.look.app = snap.window.app_name;
  p.look.title = snap.window.title;
  p.look.window = snap.window.id;
  VOK_TRY(project(snap.tree, p));
  if (!legacy) {
    w.observed(snap, epoch);
    const bool any_focused =
        std::ranges::any_of(p.look.elements, [](const Element& e) { return e.focused; });
    const dc::RefEntry* focused =
        any_focused ? snapshot_entry_focused(snap.tree, snap.refs) : nullptr;
    w.looked_focus = focused ? w.keep(*focused) : nullptr;
  }
  return std::move(p.look);
}

// Every window the app's processes own, on the accessibility bus and on the X server alike,
// is listed, each once, and no other.
Text<void> audit_recovery_windows(Worker& w, const std::string& app,
                                  const std::vector<dc::WindowInfo>& windows) {
  const Deadline d = VOK_TRY(native_deadline());
  auto apps = w.platform.inventory.list_apps_scoped({app}, {}, d);
  if (!apps) return std::unexpected(error(apps.error()));
  auto desktop = w.native.desktop(d);
  if (!desktop) return std::unexpected(error(desktop.error()));
  std::set<std::pair<dc::ProcessId, std::string>> expected;
  for (const auto& a : *apps) {
    const auto pid = static_cast<pid_t>(a.pid);
    if (pid <= 0) return fail("Recovery process identity is invalid");
    auto records = drovik_macos::x11::window_records_until(
        *desktop->x, d, drovik_macos::x11::WindowFilter::of_pid(pid));
    if (!records) return std::unexpected(error(records.error()));
    auto numbers = drovik_macos::windows::accessible_numbers(*desktop, pid, *records, d);
    if (!numbers) return std::unexpected(error(numbers.error()));
    std::set<std::string> graphics, accessible;
    for (const auto& r : *records) graphics.insert(drovik_macos::x11::window_id(r.number));
    for (const auto n : *numbers) accessible.insert(drovik_macos::x11::window_id(n));
    if (graphics != accessible) return fail(kUnverifiedWindows);
    for (const auto& id : accessible) expected.insert({a.pid, id});
  }
  std::set<std::pair<dc::ProcessId, std::string>> inventory;
  for (const auto& win : windows) inventory.insert({win.pid, win.id});
  if (expected.empty() || expected != inventory || windows.size() != expected.size())
    return fail(kUnverifiedWindows);
  return {};
}

}  // namespace

std::optional<std::string> access_help(const dc::PermissionReport& r, bool wayland_only) {
  const auto steps = drovik_macos::system::permissions::steps(r, wayland_only);
  if (steps.empty()) return std::nullopt;
  return steps.front().text;
}

std::string error(const AdapterError& e) {
  return e.message() + " [delivery=" + std::string(dc::delivery_display_name(e.delivery())) + "]";
}

Text<void> Epoch::check() const {
  if (!counter || counter->load(std::memory_order_acquire) != expected)
    return std::unexpected(expired());
  return {};
}

Text<void> Authority::check() const {
  if (!permit.alive || !permit.alive->load(std::memory_order_acquire) || !permit.epoch ||
      permit.epoch->load(std::memory_order_acquire) != permit.expected)
    return fail("the Computer operation was canceled before dispatch");
  if (epoch) VOK_TRY(epoch->check());
  if (!live || !live->load(std::memory_order_acquire)) return std::unexpected(expired());
  return {};
}

Reduzuv::Reduzuv(std::shared_ptr<Queue> queue, std::shared_ptr<Direct> direct,
                 OperationPermit permit)
    : queue_(std::move(queue)), direct_(std::move(direct)), permit_(std::move(permit)) {}

Reduzuv::~Reduzuv() = default;

std::shared_ptr<Reduzuv> Reduzuv::start(std::filesystem::path state_folder,
                                        std::uint64_t capture_limit) {
  auto [tx, rx] = vok_os::sync::Mpsc<Job>::bounded(kQueueDepth);
  auto queue = std::make_shared<Queue>();
  queue->tx = std::move(tx);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  dc::LeaseLocation lease = dc::LeaseLocation::for_user(
      runtime ? std::optional<std::string_view>(runtime) : std::nullopt, state_folder);
  // The direct connections never take the lease nor type, and keep a folder of their own: the
  // XTEST connection the access check opens maps back a spare key code journaled in its folder,
  // which in the worker's would take the key from under a symbol the worker is typing.
  auto direct = std::make_shared<Direct>(dc::LeaseLocation{state_folder / "direct"});
  try {
    std::thread([rx = std::move(rx), lease = std::move(lease), capture_limit]() mutable {
      vok_os::sync::set_current_thread_name("vok-computer-native");
      // The worker's X connections live on this thread: a server that has gone fails their
      // writes instead of ending the program.
      drovik_macos::x11::block_broken_pipe_signal();
      // The desktop's connections open on the first job that needs them.
      Worker worker(std::move(lease), capture_limit);
      while (true) {
        auto job = rx.recv(vok_os::sync::CancelToken::never());
        if (!job) break;
        (*job)(worker);
      }
    }).detach();
  } catch (const std::system_error& e) {
    vok_os::log::error("vok_computer::reduzuv", "could not start Computer native thread",
                       {{"error", e.what()}});
  }
  OperationPermit permit{std::make_shared<std::atomic<std::uint64_t>>(0),
                         std::make_shared<std::atomic<bool>>(true), 0};
  return std::shared_ptr<Reduzuv>(
      new Reduzuv(std::move(queue), std::move(direct), std::move(permit)));
}

std::shared_ptr<Screen> Reduzuv::scoped(std::shared_ptr<std::atomic<std::uint64_t>> epoch,
                                        std::uint64_t expected,
                                        std::shared_ptr<std::atomic<bool>> alive,
                                        vok_os::sync::CancelToken cancel) {
  return std::shared_ptr<Reduzuv>(new Reduzuv(
      queue_, direct_,
      OperationPermit{std::move(epoch), std::move(alive), expected, std::move(cancel)}));
}

// The three operations below run on the caller's thread, never behind the worker's jobs, and
// need no operation permit.
std::optional<std::string> Reduzuv::access() {
  return on_caller(*direct_, [](drovik_macos::LinuxPlatform&, const dc::Platform& platform) {
    auto report = platform.access.permission_report();
    if (!report) return std::optional<std::string>(error(report.error()));
    return access_help(*report, drovik_macos::system::permissions::wayland_only_session());
  });
}

Answer<std::vector<App>> Reduzuv::apps() {
  return as_answer(on_caller(*direct_, [](drovik_macos::LinuxPlatform& native,
                                          const dc::Platform&) { return on_screen_apps(native); }));
}

Answer<WindowMetadata> Reduzuv::window_metadata(const std::string& app) {
  return as_answer(
      on_caller(*direct_, [&](drovik_macos::LinuxPlatform& native, const dc::Platform& platform) {
        return focused_window_metadata(native, platform, app);
      }));
}

Answer<Look> Reduzuv::look(const std::string& app) {
  const Epoch epoch{permit_.epoch, permit_.expected};
  return ask<Look>(permit_, *queue_,
                   [app, epoch, queue = std::weak_ptr<Queue>(queue_)](
                       Worker& w, const Authority& authority) -> Text<Look> {
                     return look_in_window(w, authority, epoch, queue, app, std::nullopt);
                   });
}

Answer<std::vector<Look>> Reduzuv::recovery_looks(const std::string& app, const std::string&,
                                                  const std::string& conversation,
                                                  const std::string& composer) {
  const Epoch epoch{permit_.epoch, permit_.expected};
  return ask<std::vector<Look>>(
      permit_, *queue_,
      [app, epoch, queue = std::weak_ptr<Queue>(queue_), legacy = Legacy{conversation, composer}](
          Worker& w, const Authority& authority) -> Text<std::vector<Look>> {
        const auto list = [&]() -> Text<std::vector<dc::WindowInfo>> {
          const Deadline d = VOK_TRY(native_deadline());
          return w.windows_of(app, d);
        };
        const auto first = VOK_TRY(list());
        if (first.empty()) return fail("Open the message app before checking its draft");
        VOK_TRY(audit_recovery_windows(w, app, first));
        std::vector<Look> looks;
        for (const auto& win : first)
          looks.push_back(
              VOK_TRY(look_in_window(w, authority, epoch, queue, app, win.id, &legacy)));
        const auto second = VOK_TRY(list());
        VOK_TRY(audit_recovery_windows(w, app, second));
        if (!same_window_inventory(first, second))
          return fail("The message app's windows changed during recovery; check again");
        return looks;
      });
}

Answer<void> Reduzuv::open(const std::string& app) {
  return ask_void(permit_, *queue_, [app](Worker& w, const Authority& authority) -> Text<void> {
    const Deadline d = VOK_TRY(native_deadline());
    guard::Guarded guarded(w.platform, authority);
    const dc::Platform& p = guarded.platform();
    auto lease = p.access.acquire_interaction_lease(d);
    if (!lease) return std::unexpected(error(lease.error()));
    // Before the launch an app that is not running has no window; after it, the listing's
    // answer is the result.
    auto listed = listed_windows(p, app, d);
    if (!listed && listed.error().code() == dc::ErrorCode::app_not_found)
      listed = std::vector<dc::WindowInfo>{};
    if (!listed) return std::unexpected(error(listed.error()));
    auto windows = std::move(*listed);
    if (windows.empty()) {
      dc::LaunchOptions options;
      options.timeout_ms = 5000;
      options.reuse = true;
      options.activate = true;
      auto launched = guarded.launch_app(app, options, d);
      if (!launched) return std::unexpected(error(launched.error()));
      windows = VOK_TRY(windows_in(p, app, d));
    }
    const dc::WindowInfo chosen = VOK_TRY(choose_window(windows));
    if (auto focused = p.windows.focus_window(chosen, d); !focused)
      return std::unexpected(error(focused.error()));
    if (w.looked_window && (w.looked_window->id != chosen.id ||
                            w.looked_window->process_instance != chosen.process_instance)) {
      w.looked_focus.reset();
      w.looked_root.reset();
      w.looked_window.reset();
      w.look_epoch.reset();
    }
    w.approved_window = chosen;
    return {};
  });
}

Answer<void> Reduzuv::keys(const std::string& keys) {
  return keys_in_window(keys, std::string());
}

Answer<void> Reduzuv::keys_in_window(const std::string& keys, const std::string& window) {
  const dc::KeyCombo key = VOK_TRY(as_answer(combo(keys)));
  return ask_void(
      permit_, *queue_, [key, window](Worker& w, const Authority& authority) -> Text<void> {
        if (!w.approved_window)
          return fail("Open the target app before sending keys [delivery=NotDelivered]");
        if (!window.empty() && window != w.approved_window->id)
          return fail(
              "The approved input window differs from the proved message window "
              "[delivery=NotDelivered]");
        const Deadline d = VOK_TRY(native_deadline());
        guard::Guarded guarded(w.platform, authority);
        const dc::Platform& p = guarded.platform();
        auto lease = p.access.acquire_interaction_lease(d);
        if (!lease) return std::unexpected(error(lease.error()));
        auto target = p.windows.resolve_window_strict(*w.approved_window, d);
        if (!target) return std::unexpected(error(target.error()));
        auto pressed = guarded.press_key_for_window(*target, key, {true, true}, d);
        if (!pressed) return std::unexpected(error(pressed.error()));
        return {};
      });
}

Answer<void> Reduzuv::type_text(const std::string& text) {
  return ask_void(permit_, *queue_, [text](Worker& w, const Authority& authority) -> Text<void> {
    if (!w.looked_focus)
      return fail(
          "Take a fresh look and focus a native field before typing [delivery=NotDelivered]");
    if (!w.approved_window)
      return fail("Open the approved app before typing [delivery=NotDelivered]");
    const dc::RefEntry& field = *w.looked_focus;
    const dc::WindowInfo& approved = *w.approved_window;
    if (field.source.window_id != approved.id || field.pid != approved.pid ||
        field.process_instance != approved.process_instance)
      return fail(
          "The focused field does not belong to the approved input window "
          "[delivery=NotDelivered]");
    const auto entry = w.looked_focus;
    return w.action(authority, *entry, dc::Action::with_text(dc::ActionKind::type, text));
  });
}

std::optional<std::chrono::milliseconds> Reduzuv::since_input() {
  if (auto* person = drovik_macos::input::PersonInput::shared()) return person->since();
  return std::nullopt;
}

Answer<Menu> Reduzuv::menu(const std::string& app, const std::vector<std::string>& names) {
  return ask<Menu>(
      permit_, *queue_, [app, names](Worker& w, const Authority& authority) -> Text<Menu> {
        auto take = [&] {
          return w.snapshot_in_window(authority, app, dc::SnapshotSurface::menubar, kLookDepth,
                                      std::nullopt);
        };
        dc::snapshot::SnapshotResult snap = VOK_TRY(take());
        std::vector<std::string> chosen;
        // The node the chosen names lead to on the latest snapshot.
        auto position = [&]() -> Text<const dc::AccessibilityNode*> {
          const dc::AccessibilityNode* at = &snap.tree;
          for (const std::string& n : chosen) at = VOK_TRY(unique_menu(at->children, n));
          return at;
        };
        for (const std::string& name : names) {
          const dc::AccessibilityNode* at = VOK_TRY(position());
          const dc::AccessibilityNode* item = VOK_TRY(unique_menu(at->children, name));
          const dc::RefEntry* found = item->ref_id ? snap.refs.get(*item->ref_id) : nullptr;
          if (found == nullptr) return fail("Menu item has no strict native reference");
          auto entry = std::make_shared<const dc::RefEntry>(*found);
          chosen.push_back(item->name.value_or(""));
          const bool opens = opens_menu(*item);
          if (!opens && chosen.size() < names.size())
            return fail("Menu path continues past a command [delivery=NotDelivered]");
          VOK_TRY(w.action(authority, *entry, dc::Action::of(dc::ActionKind::click)));
          if (!opens) {
            Menu m;
            m.chosen = true;
            m.chose = chosen;
            return m;
          }
          snap = VOK_TRY(take());
        }
        const dc::AccessibilityNode* at = VOK_TRY(position());
        Menu m;
        menu_children(*at, m.items);
        if (m.items.size() > kElementLimit) return fail("Menu exceeds Computer's element limit");
        return m;
      });
}

Answer<Frame> Reduzuv::window_frame(const std::string& app) {
  return ask<Frame>(permit_, *queue_, [app](Worker& w, const Authority& authority) -> Text<Frame> {
    const auto snap = VOK_TRY(w.snapshot_in_window(authority, app, dc::SnapshotSurface::window,
                                                   kLookDepth, std::nullopt));
    const auto& b = snap.window.bounds;
    if (!b) return fail("Native window has no bounds");
    return Frame{b->x, b->y, b->width, b->height};
  });
}

Answer<void> Reduzuv::scroll(const Frame& area, double amount) {
  if (!std::isfinite(amount) || std::fabs(amount) > 100)
    return std::unexpected(tool_error("Scroll amount is invalid"));
  return ask_void(permit_, *queue_, [area, amount](Worker& w, const Authority& authority) {
    dc::MouseEventKind wheel;
    wheel.type = dc::MouseEventKind::Type::wheel;
    wheel.delta_x = 0;
    // The engine's wheel counts lines upward: the content moves down by a positive amount.
    wheel.delta_y = -amount * 30;
    return w.pointer(authority, wheel, dc::MouseButton::left,
                     {area.x + area.w * 0.5, area.y + area.h * 0.5});
  });
}

Answer<void> Reduzuv::pointer(ClickKind kind, double x, double y) {
  return ask_void(permit_, *queue_, [kind, x, y](Worker& w, const Authority& authority) {
    dc::MouseEventKind click;
    click.type = dc::MouseEventKind::Type::click;
    click.click_count = kind == ClickKind::twice ? 2 : kind == ClickKind::triple ? 3 : 1;
    return w.pointer(authority, click,
                     kind == ClickKind::secondary ? dc::MouseButton::right : dc::MouseButton::left,
                     {x, y});
  });
}

Answer<Shot> Reduzuv::capture(const std::string& app, std::uint32_t limit) {
  if (limit < 1 || limit > 4096)
    return std::unexpected(tool_error("Picture limit must be between 1 and 4096 pixels"));
  const Epoch epoch{permit_.epoch, permit_.expected};
  return ask<Shot>(permit_, *queue_,
                   [app, limit, epoch](Worker& w, const Authority& authority) -> Text<Shot> {
                     const auto snap = VOK_TRY(w.snapshot_in_window(
                         authority, app, dc::SnapshotSurface::window, kLookDepth, std::nullopt));
                     // The picture is the observation pointer input aims at, whatever follows.
                     w.observed(snap, epoch);
                     w.looked_focus.reset();
                     const auto& b = snap.window.bounds;
                     if (!b) return fail("Native window has no bounds");
                     const Deadline d = VOK_TRY(native_deadline());
                     dc::ScreenshotTarget target;
                     target.kind = dc::ScreenshotTarget::Kind::window;
                     target.window = snap.window;
                     auto picture = w.platform.capture.screenshot(target, d);
                     if (!picture) return std::unexpected(error(picture.error()));
                     Picture fitted = VOK_TRY(fit_picture(picture->png, limit));
                     Shot s;
                     s.png = std::move(fitted.png);
                     s.frame = Frame{b->x, b->y, b->width, b->height};
                     s.width = fitted.width;
                     s.height = fitted.height;
                     return s;
                   });
}

}  // namespace vok_computer::desktop
