// The native worker: its thread and queue, the authority of each job, and the `Screen`
// operations over the engine's Linux platform.
#include "vok_computer/desktop/reduzuv.hpp"
#include "desktop/access.hpp"

#include "cursor_session.hpp"
#include "guarded.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "drovik_core/context.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_macos/input/person_input.hpp"
#include "drovik_macos/platform.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "drovik_macos/system/windows.hpp"
#include "drovik_macos/x11/window_records.hpp"
#include "drovik_macos/x11/x_lost.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_computer::desktop {

using drovik_core::AdapterError;
using drovik_core::Deadline;
using namespace std::chrono_literals;

using Job = std::move_only_function<void(Worker&)>;

// The senders' side of the worker's queue, and the agent cursor, whose session ends with the
// last handle (the worker only borrows it).
struct Queue {
  vok_os::sync::Mpsc<Job>::Sender tx;
  std::shared_ptr<Cursor> cursor;
};

class Worker {
 public:
  Worker(drovik_core::LeaseLocation lease, std::weak_ptr<Cursor> cursor)
      : native(std::move(lease)), platform(native), cursor(std::move(cursor)) {}
  // The Linux layer, and the same as the engine reaches it: its interfaces.
  drovik_macos::LinuxPlatform native;
  const drovik_core::Platform platform;
  // The agent cursor every element action shows, while a handle keeps it.
  const std::weak_ptr<Cursor> cursor;
  std::optional<drovik_core::WindowInfo> looked_window;
  std::optional<drovik_core::WindowInfo> approved_window;
  std::optional<Epoch> look_epoch;
  std::vector<std::weak_ptr<const drovik_core::RefEntry>> live_refs;
};

namespace {

constexpr std::size_t kQueueDepth = 16;
constexpr auto kReplyWait = 12s;
constexpr std::uint64_t kNativeBudgetMs = 8000;
constexpr std::size_t kLiveRefLimit = 16384;
constexpr std::size_t kElementLimit = 4096;
constexpr std::size_t kTextLimit = 1'048'576;

std::string expired() {
  return error(AdapterError(drovik_core::ErrorCode::policy_denied,
                            "Computer authorization expired before native dispatch")
                   .with_delivery(drovik_core::DeliveryDisposition::not_delivered));
}

Text<Deadline> native_deadline() {
  auto d = Deadline::after(kNativeBudgetMs);
  if (!d) return std::unexpected(error(d.error()));
  return *d;
}

// Queues `body` on the handle's worker and waits for its reply. The reply crosses in a box of
// its own: the channel then moves one pointer, whatever the reply holds.
template <class R, class F>
Answer<R> ask(const OperationPermit& permit, Queue& queue, F body,
              std::optional<Epoch> epoch = std::nullopt) {
  auto live = std::make_shared<std::atomic<bool>>(true);
  Authority authority{permit, live, std::move(epoch)};
  auto [tx, rx] = vok_os::sync::OneShot<std::unique_ptr<Answer<R>>>::channel();
  Job job = [authority, body = std::move(body), tx = std::move(tx)](Worker& w) mutable {
    if (auto ok = authority.check(); !ok) {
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
  auto reply =
      rx.recv_until(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now() + kReplyWait);
  live->store(false, std::memory_order_release);
  if (!reply)
    return std::unexpected(tool_error(std::string("Computer native response unavailable: ") +
                                      (reply.error() == vok_os::sync::WaitError::timed_out
                                           ? "timed out waiting on channel"
                                           : "channel is empty and sending half is closed") +
                                      " [delivery=DeliveryUncertain]; do not retry blindly"));
  return std::move(**reply);
}

Text<drovik_core::WindowInfo> choose_window(const std::vector<drovik_core::WindowInfo>& windows) {
  if (windows.size() == 1) return windows.front();
  std::vector<const drovik_core::WindowInfo*> focused;
  for (const auto& w : windows)
    if (w.is_focused) focused.push_back(&w);
  if (focused.size() == 1) return *focused.front();
  return std::unexpected(
      std::string("No unique focused native window; choose the target window first"));
}

Text<drovik_core::WindowInfo> app_window(Worker& w, const std::string& app) {
  const Deadline d = VOK_TRY(native_deadline());
  drovik_core::WindowQuery query;
  query.app = app;
  auto windows = w.platform.inventory.list_windows(query, d);
  if (!windows) return std::unexpected(error(windows.error()));
  if (windows->empty()) return std::unexpected("No window of " + app + " is open");
  return choose_window(*windows);
}

std::string role_text(const std::string& token) {
  static const std::pair<const char*, const char*> kRoles[] = {
      {"tabitem", "tab"},          {"textarea", "text area"},      {"combobox", "combo box"},
      {"treeitem", "row"},         {"menuitem", "menu item"},      {"listitem", "item"},
      {"textfield", "text field"}, {"radiobutton", "radio button"}};
  for (const auto& [t, shown] : kRoles)
    if (token == t) return shown;
  return token;
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t at = 0, count = 0;
  while (at < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[at]);
    at += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(at, s.size()));
}

bool has_state(const drovik_core::AccessibilityNode& n, std::string_view state) {
  return std::find(n.states.begin(), n.states.end(), state) != n.states.end();
}

// Runs `request` on `entry` through the guard of `authority`, with the agent cursor's note and
// its command context while a cursor is shown.
auto run_on_entry(Worker& w, const Authority& authority, const drovik_core::RefEntry& entry,
                  drovik_core::ActionRequest request) {
  const auto cursor = w.cursor.lock();
  guard::Guarded guarded(w.platform, authority, cursor ? &cursor->note() : nullptr);
  return drovik_core::ref_action::execute_entry_with_context(
      guarded.platform(), entry, std::move(request),
      cursor ? cursor->context() : drovik_core::CommandContext{});
}

}  // namespace

// The control of one element: it queues its action to the worker of the look that made it,
// under the permit of the operation that acts.
class NativeControl final : public Control {
 public:
  NativeControl(std::optional<Frame> frame, Epoch epoch, std::weak_ptr<Queue> queue,
                std::shared_ptr<const drovik_core::RefEntry> entry)
      : frame_(frame),
        epoch_(std::move(epoch)),
        queue_(std::move(queue)),
        entry_(std::move(entry)) {}

  std::optional<Frame> frame() const override { return frame_; }

 private:
  Answer<void> perform(const ControlAct& what, const OperationPermit& permit) override {
    if (const auto* replace = std::get_if<ReplaceText>(&what)) {
      if (!permit.check())
        return std::unexpected(
            tool_error("No current Computer operation authorizes this replacement"));
      return act(permit,
                 drovik_core::Action::with_text(drovik_core::ActionKind::set_value, replace->text),
                 false);
    }
    if (!permit.check())
      return std::unexpected(tool_error("No current Computer operation authorizes this click"));
    const ClickKind kind = std::get<ClickKind>(what);
    const drovik_core::ActionKind action =
        kind == ClickKind::secondary ? drovik_core::ActionKind::right_click
        : kind == ClickKind::twice   ? drovik_core::ActionKind::double_click
                                     : drovik_core::ActionKind::click;
    return act(permit, drovik_core::Action::of(action), kind != ClickKind::single);
  }

  Answer<void> act(const OperationPermit& permit, drovik_core::Action action, bool physical) {
    const std::shared_ptr<Queue> queue = queue_.lock();
    if (!entry_ || !queue) return std::unexpected(tool_error("This element cannot be acted on"));
    auto entry = entry_;
    auto done = ask<std::monostate>(
        permit, *queue,
        [entry, action = std::move(action), physical](
            Worker& w, const Authority& authority) -> Text<std::monostate> {
          drovik_core::ActionRequest request;
          request.action = action;
          request.timeout_ms = kNativeBudgetMs;
          request.allow_focus_change = physical;
          request.allow_cursor_move = physical;
          auto r = run_on_entry(w, authority, *entry, std::move(request));
          if (!r) return std::unexpected(error(r.error()));
          return std::monostate{};
        },
        epoch_);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  std::optional<Frame> frame_;
  Epoch epoch_;
  std::weak_ptr<Queue> queue_;
  std::shared_ptr<const drovik_core::RefEntry> entry_;
};

namespace {

struct Projection {
  Look look;
  Epoch epoch;
  std::weak_ptr<Queue> queue;  // the worker's own, which the controls act through
  Worker* worker;
  const drovik_core::RefMap* refs;
};

Text<void> project(const drovik_core::AccessibilityNode& node, Projection& p) {
  if (node.children_incomplete && node.children.empty() && node.omitted_children)
    return std::unexpected(std::string("Native subtree truncated; window evidence refused"));
  for (const auto* field : {&node.name, &node.value, &node.description}) {
    if (!*field) continue;
    if (p.look.text.size() + (*field)->size() >= kTextLimit)
      return std::unexpected(std::string("Window text exceeds Computer's private evidence limit"));
    p.look.text += **field;
    p.look.text.push_back('\n');
  }
  if (node.name || node.value || node.description || node.identifier || node.ref_id) {
    if (p.look.elements.size() == kElementLimit)
      return std::unexpected(
          std::string("Window exceeds Computer's private evidence element limit"));
    std::shared_ptr<const drovik_core::RefEntry> entry;
    if (node.ref_id) {
      if (const drovik_core::RefEntry* found = p.refs->get(*node.ref_id)) {
        entry = std::make_shared<const drovik_core::RefEntry>(*found);
        p.worker->live_refs.push_back(entry);
      }
    }
    Element e;
    e.ref = p.look.elements.size() + 1;
    e.role = role_text(node.role);
    e.name = node.name ? first_chars(*node.name, 120) : "";
    e.value = node.value;
    e.disabled = has_state(node, "disabled");
    e.selected = has_state(node, "selected");
    if (node.identifier) e.identifier = node.identifier->text;
    if (node.description) e.description = first_chars(*node.description, 1000);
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

// One window's look: a complete snapshot of it with bounds, projected into numbered
// elements and the window's text. `seen` receives the window as the snapshot found it.
Text<Look> window_look(Worker& w, const drovik_core::WindowInfo& win, const Epoch& epoch,
                       const std::weak_ptr<Queue>& queue, drovik_core::WindowInfo* seen = nullptr) {
  const Deadline d = VOK_TRY(native_deadline());
  drovik_core::SnapshotOptions options;
  options.include_bounds = true;
  auto snap = drovik_core::snapshot::build(w.platform, options, win.app_name, win.id, d);
  if (!snap) return std::unexpected(error(snap.error()));
  if (!snap->complete)
    return std::unexpected(std::string(
        "The native observation is incomplete; no complete window evidence is available"));
  Projection p{Look{}, epoch, queue, &w, &snap->refs};
  p.look.app = snap->window.app_name;
  p.look.title = snap->window.title;
  p.look.window = snap->window.id;
  VOK_TRY(project(snap->tree, p));
  if (seen != nullptr) *seen = std::move(snap->window);
  return std::move(p.look);
}

// A menu item: the toolkit's menu item, or (GTK) a named menu, which is both the item that
// shows in its parent menu and the menu it opens.
bool menu_item(const drovik_core::AccessibilityNode& n) {
  return n.role == "menuitem" || n.role == "menubaritem" ||
         (n.role == "menu" && n.name && !n.name->empty());
}

bool opens_menu(const drovik_core::AccessibilityNode& item) {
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
void collect_menu(const drovik_core::AccessibilityNode& node, const std::string& name,
                  std::vector<const drovik_core::AccessibilityNode*>& out) {
  if (menu_item(node)) {
    if (node.name && ascii_same(*node.name, name)) out.push_back(&node);
    return;
  }
  for (const auto& c : node.children) collect_menu(c, name, out);
}

Text<const drovik_core::AccessibilityNode*> unique_menu(
    const std::vector<drovik_core::AccessibilityNode>& nodes, const std::string& name) {
  std::vector<const drovik_core::AccessibilityNode*> found;
  for (const auto& n : nodes) collect_menu(n, name, found);
  if (found.size() != 1)
    return std::unexpected("Menu item '" + name +
                           "' is missing or ambiguous [delivery=NotDelivered]");
  return found.front();
}

// The menu items among `node`'s children, items inside containers listed in place.
void menu_children(const drovik_core::AccessibilityNode& node, std::vector<MenuItem>& out) {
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

Text<drovik_core::KeyCombo> parse_keys(const std::string& keys) {
  drovik_core::KeyCombo combo;
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : keys) {
    if (c == '+') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  pieces.push_back(piece);
  std::string key = pieces.back();
  pieces.pop_back();
  if (key.empty()) return std::unexpected(std::string("A key is required"));
  for (const std::string& m : pieces) {
    const std::string l = vok_core::text::to_lower(m);
    if (l == "cmd" || l == "meta")
      combo.modifiers.push_back(drovik_core::Modifier::cmd);
    else if (l == "ctrl" || l == "control")
      combo.modifiers.push_back(drovik_core::Modifier::ctrl);
    else if (l == "alt" || l == "option")
      combo.modifiers.push_back(drovik_core::Modifier::alt);
    else if (l == "shift")
      combo.modifiers.push_back(drovik_core::Modifier::shift);
    else
      return std::unexpected("Unknown key modifier: " + m);
  }
  std::string lower = vok_core::text::to_lower(key);
  if (lower == "escape") lower = "esc";
  if (lower == "enter") lower = "return";
  combo.key = key.size() == 1 ? key : lower;
  if (key.size() == 1 && combo.key[0] >= 'A' && combo.key[0] <= 'Z')
    combo.key = std::string(1, static_cast<char>(combo.key[0] - 'A' + 'a'));
  return combo;
}

}  // namespace

std::optional<std::string> access_help(const drovik_core::PermissionReport& r, bool wayland_only) {
  const auto steps = drovik_macos::system::permissions::steps(r, wayland_only);
  if (steps.empty()) return std::nullopt;
  return steps.front().text;
}

std::string error(const AdapterError& e) {
  return e.message() +
         " [delivery=" + std::string(drovik_core::delivery_display_name(e.delivery())) + "]";
}

Text<void> Epoch::check() const {
  if (!counter || counter->load(std::memory_order_acquire) != expected)
    return std::unexpected(expired());
  return {};
}

Text<void> Authority::check() const {
  if (!permit.alive || !permit.alive->load(std::memory_order_acquire) || !permit.epoch ||
      permit.epoch->load(std::memory_order_acquire) != permit.expected)
    return std::unexpected(std::string("the Computer operation was canceled before dispatch"));
  if (epoch) VOK_TRY(epoch->check());
  if (!live || !live->load(std::memory_order_acquire)) return std::unexpected(expired());
  return {};
}

Reduzuv::Reduzuv(std::shared_ptr<Queue> queue, OperationPermit permit)
    : queue_(std::move(queue)), permit_(std::move(permit)) {}

Reduzuv::~Reduzuv() = default;

std::shared_ptr<Reduzuv> Reduzuv::start(std::filesystem::path state_folder) {
  auto [tx, rx] = vok_os::sync::Mpsc<Job>::bounded(kQueueDepth);
  auto queue = std::make_shared<Queue>();
  queue->tx = std::move(tx);
  queue->cursor = std::make_shared<Cursor>(state_folder);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  drovik_core::LeaseLocation lease = drovik_core::LeaseLocation::for_user(
      runtime ? std::optional<std::string_view>(runtime) : std::nullopt, std::move(state_folder));
  try {
    std::thread([rx = std::move(rx), lease = std::move(lease),
                 cursor = std::weak_ptr<Cursor>(queue->cursor)]() mutable {
      vok_os::sync::set_current_thread_name("vok-computer-native");
      // The worker's X connections live on this thread: a server that has gone fails their
      // writes instead of ending the program.
      drovik_macos::x11::block_broken_pipe_signal();
      // The desktop's connections open on the first job that needs them.
      Worker worker(std::move(lease), std::move(cursor));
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
  return std::shared_ptr<Reduzuv>(new Reduzuv(std::move(queue), std::move(permit)));
}

std::optional<std::string> Reduzuv::cursor() {
  return queue_->cursor->note().text();
}

std::shared_ptr<Screen> Reduzuv::scoped(std::shared_ptr<std::atomic<std::uint64_t>> epoch,
                                        std::uint64_t expected,
                                        std::shared_ptr<std::atomic<bool>> alive) {
  return std::shared_ptr<Reduzuv>(
      new Reduzuv(queue_, OperationPermit{std::move(epoch), std::move(alive), expected}));
}

std::optional<std::string> Reduzuv::access() {
  auto help = ask<std::optional<std::string>>(
      permit_, *queue_, [](Worker& w, const Authority&) -> Text<std::optional<std::string>> {
        auto report = w.platform.access.permission_report();
        if (!report) return std::optional<std::string>(error(report.error()));
        return access_help(*report, drovik_macos::system::permissions::wayland_only_session());
      });
  if (!help) return text_of(help.error());
  return *help;
}

// The applications with a window on screen, front to back; the first is in front.
Answer<std::vector<App>> Reduzuv::apps() {
  return ask<std::vector<App>>(permit_, *queue_,
                               [](Worker& w, const Authority&) -> Text<std::vector<App>> {
                                 const Deadline d = VOK_TRY(native_deadline());
                                 auto desktop = w.native.desktop(d);
                                 if (!desktop) return std::unexpected(error(desktop.error()));
                                 auto listed = drovik_macos::apps::on_screen(*desktop);
                                 if (!listed) return std::unexpected(listed.error().message());
                                 std::vector<App> out;
                                 for (const auto& a : *listed)
                                   out.push_back({a.name, a.pid, a.front});
                                 return out;
                               });
}

Answer<WindowMetadata> Reduzuv::window_metadata(const std::string& app) {
  return ask<WindowMetadata>(permit_, *queue_,
                             [app](Worker& w, const Authority&) -> Text<WindowMetadata> {
                               const drovik_core::WindowInfo win = VOK_TRY(app_window(w, app));
                               return WindowMetadata{win.app_name, win.title, win.id};
                             });
}

Answer<Look> Reduzuv::look(const std::string& app) {
  const Epoch epoch{permit_.epoch, permit_.expected};
  return ask<Look>(
      permit_, *queue_,
      [app, epoch, queue = std::weak_ptr<Queue>(queue_)](Worker& w,
                                                         const Authority& authority) -> Text<Look> {
        VOK_TRY(authority.check());
        std::erase_if(w.live_refs, [](const auto& r) { return r.expired(); });
        if (w.live_refs.size() > kLiveRefLimit)
          return std::unexpected(std::string(
              "Too many live native references; release old observations before continuing"));
        const drovik_core::WindowInfo win = VOK_TRY(app_window(w, app));
        drovik_core::WindowInfo seen;
        Look look = VOK_TRY(window_look(w, win, epoch, queue, &seen));
        w.look_epoch = epoch;
        w.looked_window = std::move(seen);
        return look;
      });
}

Answer<std::vector<Look>> Reduzuv::recovery_looks(const std::string& app, const std::string&,
                                                  const std::string&, const std::string&) {
  const Epoch epoch{permit_.epoch, permit_.expected};
  return ask<std::vector<Look>>(
      permit_, *queue_,
      [app, epoch, queue = std::weak_ptr<Queue>(queue_)](
          Worker& w, const Authority& authority) -> Text<std::vector<Look>> {
        VOK_TRY(authority.check());
        auto listed = [&]() -> Text<std::vector<drovik_core::WindowInfo>> {
          const Deadline d = VOK_TRY(native_deadline());
          drovik_core::WindowQuery query;
          query.app = app;
          auto windows = w.platform.inventory.list_windows(query, d);
          if (!windows) return std::unexpected(error(windows.error()));
          std::set<std::string> ids;
          for (const auto& win : *windows)
            if (!ids.insert(win.id).second)
              return std::unexpected(std::string(
                  "VOK cannot verify every message window. Choose Review after checking the app "
                  "yourself."));
          return std::move(*windows);
        };
        // Every window the app's processes own, on the accessibility bus and on the X server
        // alike, and no other, is listed.
        auto audit = [&](const std::vector<drovik_core::WindowInfo>& windows) -> Text<void> {
          const std::string unverified =
              "VOK cannot verify every message window. Choose Review after checking the app "
              "yourself.";
          const Deadline d = VOK_TRY(native_deadline());
          auto desktop = w.native.desktop(d);
          if (!desktop) return std::unexpected(error(desktop.error()));
          auto apps = w.platform.inventory.list_apps_scoped({app}, {}, d);
          if (!apps) return std::unexpected(error(apps.error()));
          std::set<std::pair<drovik_core::ProcessId, std::string>> expected;
          for (const auto& a : *apps) {
            const auto pid = static_cast<pid_t>(a.pid);
            if (pid <= 0)
              return std::unexpected(std::string("Recovery process identity is invalid"));
            auto records = drovik_macos::x11::window_records_until(
                *desktop->x, d, drovik_macos::x11::WindowFilter::of_pid(pid));
            if (!records) return std::unexpected(error(records.error()));
            auto numbers = drovik_macos::windows::accessible_numbers(*desktop, pid, *records, d);
            if (!numbers) return std::unexpected(error(numbers.error()));
            std::set<std::string> graphics, accessible;
            for (const auto& r : *records) graphics.insert(drovik_macos::x11::window_id(r.number));
            for (const auto n : *numbers) accessible.insert(drovik_macos::x11::window_id(n));
            if (graphics != accessible) return std::unexpected(unverified);
            for (const auto& id : accessible) expected.insert({a.pid, id});
          }
          std::set<std::pair<drovik_core::ProcessId, std::string>> inventory;
          for (const auto& win : windows) inventory.insert({win.pid, win.id});
          if (expected.empty() || expected != inventory || windows.size() != expected.size())
            return std::unexpected(unverified);
          return {};
        };
        const auto first = VOK_TRY(listed());
        if (first.empty())
          return std::unexpected(std::string("Open the message app before checking its draft"));
        VOK_TRY(audit(first));
        std::vector<Look> looks;
        for (const auto& win : first) {
          looks.push_back(VOK_TRY(window_look(w, win, epoch, queue)));
        }
        const auto second = VOK_TRY(listed());
        VOK_TRY(audit(second));
        auto same = [](const drovik_core::WindowInfo& a, const drovik_core::WindowInfo& b) {
          return a.pid == b.pid && a.process_instance == b.process_instance && a.id == b.id;
        };
        if (first.size() != second.size() ||
            !std::equal(first.begin(), first.end(), second.begin(), same))
          return std::unexpected(
              std::string("The message app's windows changed during recovery; check again"));
        return looks;
      });
}

Answer<void> Reduzuv::open(const std::string& app) {
  auto r = ask<std::monostate>(
      permit_, *queue_, [app](Worker& w, const Authority&) -> Text<std::monostate> {
        const Deadline d = VOK_TRY(native_deadline());
        drovik_core::WindowQuery query;
        query.app = app;
        auto windows = w.platform.inventory.list_windows(query, d);
        if (windows && !windows->empty()) {
          auto chosen = choose_window(*windows);
          const drovik_core::WindowInfo win = chosen ? *chosen : windows->front();
          if (auto focused = w.platform.windows.focus_window(win, d); !focused)
            return std::unexpected(error(focused.error()));
          w.approved_window = win;
          return std::monostate{};
        }
        auto launched = w.platform.processes.launch_app(app, drovik_core::LaunchOptions{}, d);
        if (!launched) return std::unexpected(error(launched.error()));
        w.approved_window = launched->window;
        return std::monostate{};
      });
  if (!r) return std::unexpected(r.error());
  return {};
}

Answer<void> Reduzuv::keys(const std::string& keys) {
  const drovik_core::KeyCombo combo = VOK_TRY(as_answer(parse_keys(keys)));
  auto r = ask<std::monostate>(
      permit_, *queue_, [combo](Worker& w, const Authority&) -> Text<std::monostate> {
        const Deadline d = VOK_TRY(native_deadline());
        auto focused = w.platform.windows.focused_window(d);
        if (!focused) return std::unexpected(error(focused.error()));
        if (!*focused) return std::unexpected(std::string("No app is in front to take the keys"));
        const drovik_core::WindowInfo& win = **focused;
        drovik_core::AppInfo app{win.app_name, std::nullopt, win.process_instance, win.pid, 0};
        auto pressed = w.platform.keys.press_key_for_app(app, combo, {true, true}, d);
        if (!pressed) return std::unexpected(error(pressed.error()));
        return std::monostate{};
      });
  if (!r) return std::unexpected(r.error());
  return {};
}

Answer<void> Reduzuv::keys_in_window(const std::string& keys, const std::string&) {
  return this->keys(keys);
}

Answer<void> Reduzuv::type_text(const std::string&) {
  return std::unexpected(
      tool_error("Typing without a field is not offered; type into a field by its number"));
}

std::optional<std::chrono::milliseconds> Reduzuv::since_input() {
  if (auto* person = drovik_macos::input::PersonInput::shared()) return person->since();
  return std::nullopt;
}

Answer<Menu> Reduzuv::menu(const std::string& app, const std::vector<std::string>& names) {
  return ask<Menu>(
      permit_, *queue_, [app, names](Worker& w, const Authority& authority) -> Text<Menu> {
        VOK_TRY(authority.check());
        auto take = [&]() -> Text<drovik_core::snapshot::SnapshotResult> {
          const drovik_core::WindowInfo win = VOK_TRY(app_window(w, app));
          const Deadline d = VOK_TRY(native_deadline());
          drovik_core::SnapshotOptions options;
          options.surface = drovik_core::SnapshotSurface::menubar;
          options.max_depth = 40;
          auto snap = drovik_core::snapshot::build(w.platform, options, win.app_name, win.id, d);
          if (!snap) return std::unexpected(error(snap.error()));
          return std::move(*snap);
        };
        drovik_core::snapshot::SnapshotResult snap = VOK_TRY(take());
        std::vector<std::string> chosen;
        // The node the chosen names lead to on the latest snapshot.
        auto position = [&]() -> Text<const drovik_core::AccessibilityNode*> {
          const drovik_core::AccessibilityNode* at = &snap.tree;
          for (const std::string& n : chosen) at = VOK_TRY(unique_menu(at->children, n));
          return at;
        };
        for (const std::string& name : names) {
          const drovik_core::AccessibilityNode* at = VOK_TRY(position());
          const drovik_core::AccessibilityNode* item = VOK_TRY(unique_menu(at->children, name));
          const drovik_core::RefEntry* found =
              item->ref_id ? snap.refs.get(*item->ref_id) : nullptr;
          if (found == nullptr)
            return std::unexpected(std::string("Menu item has no strict native reference"));
          auto entry = std::make_shared<const drovik_core::RefEntry>(*found);
          chosen.push_back(item->name.value_or(""));
          const bool opens = opens_menu(*item);
          if (!opens && chosen.size() < names.size())
            return std::unexpected(
                std::string("Menu path continues past a command [delivery=NotDelivered]"));
          VOK_TRY(authority.check());
          drovik_core::ActionRequest request;
          request.action = drovik_core::Action::of(drovik_core::ActionKind::click);
          request.timeout_ms = kNativeBudgetMs;
          // The item's own action: an open menu is a window of its own over the app's, which a
          // pointer click's hit test would see as covering the item.
          request.allow_focus_change = false;
          request.allow_cursor_move = false;
          auto clicked = run_on_entry(w, authority, *entry, std::move(request));
          if (!clicked) return std::unexpected(error(clicked.error()));
          if (!opens) {
            Menu m;
            m.chosen = true;
            m.chose = std::move(chosen);
            return m;
          }
          snap = VOK_TRY(take());
        }
        const drovik_core::AccessibilityNode* at = VOK_TRY(position());
        Menu m;
        menu_children(*at, m.items);
        if (m.items.size() > kElementLimit)
          return std::unexpected(std::string("Menu exceeds Computer's element limit"));
        return m;
      });
}

Answer<Frame> Reduzuv::window_frame(const std::string& app) {
  return ask<Frame>(permit_, *queue_, [app](Worker& w, const Authority&) -> Text<Frame> {
    const drovik_core::WindowInfo win = VOK_TRY(app_window(w, app));
    if (!win.bounds) return std::unexpected("The window of " + app + " has no frame");
    return Frame{win.bounds->x, win.bounds->y, win.bounds->width, win.bounds->height};
  });
}

Answer<void> Reduzuv::scroll(const Frame& area, double amount) {
  auto r = ask<std::monostate>(
      permit_, *queue_, [area, amount](Worker& w, const Authority&) -> Text<std::monostate> {
        const Deadline d = VOK_TRY(native_deadline());
        drovik_core::MouseEvent wheel;
        wheel.kind.type = drovik_core::MouseEventKind::Type::wheel;
        wheel.point = {area.x + area.w / 2, area.y + area.h / 2};
        const double lines = std::max(1.0, std::round(std::fabs(amount) * area.h / 50));
        wheel.kind.delta_y = amount > 0 ? -lines : lines;
        auto done = w.platform.input.mouse_event(wheel, d);
        if (!done) return std::unexpected(error(done.error()));
        return std::monostate{};
      });
  if (!r) return std::unexpected(r.error());
  return {};
}

Answer<void> Reduzuv::pointer(ClickKind kind, double x, double y) {
  auto r = ask<std::monostate>(
      permit_, *queue_, [kind, x, y](Worker& w, const Authority&) -> Text<std::monostate> {
        const Deadline d = VOK_TRY(native_deadline());
        drovik_core::MouseEvent click;
        click.kind.type = drovik_core::MouseEventKind::Type::click;
        click.kind.click_count = kind == ClickKind::twice ? 2 : 1;
        click.button = kind == ClickKind::secondary ? drovik_core::MouseButton::right
                                                    : drovik_core::MouseButton::left;
        click.point = {x, y};
        auto done = w.platform.input.mouse_event(click, d);
        if (!done) return std::unexpected(error(done.error()));
        return std::monostate{};
      });
  if (!r) return std::unexpected(r.error());
  return {};
}

Answer<Shot> Reduzuv::capture(const std::string& app, std::uint32_t limit) {
  if (limit < 1 || limit > 4096)
    return std::unexpected(tool_error("Picture limit must be between 1 and 4096 pixels"));
  return ask<Shot>(permit_, *queue_, [app, limit](Worker& w, const Authority&) -> Text<Shot> {
    const drovik_core::WindowInfo win = VOK_TRY(app_window(w, app));
    const Deadline d = VOK_TRY(native_deadline());
    drovik_core::ScreenshotTarget target;
    target.kind = drovik_core::ScreenshotTarget::Kind::window;
    target.window = win;
    auto picture = w.platform.capture.screenshot(target, d);
    if (!picture) return std::unexpected(error(picture.error()));
    if (picture->width > limit || picture->height > limit)
      return std::unexpected("The window of " + app + " is larger than " + std::to_string(limit) +
                             " pixels; make it smaller and take the picture again");
    Shot s;
    s.png = std::move(picture->png);
    if (win.bounds)
      s.frame = Frame{win.bounds->x, win.bounds->y, win.bounds->width, win.bounds->height};
    s.width = picture->width;
    s.height = picture->height;
    w.looked_window = win;
    return s;
  });
}

}  // namespace vok_computer::desktop
