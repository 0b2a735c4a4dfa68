// The desktop window on GTK 3 and WebKitGTK 4.1 (shell.hpp).
//
// Ownership: Shell holds the one shared Impl; everything posted to the main loop holds a
// weak reference to it and does nothing once it is gone. GObjects are held with a reference
// of our own and released in ~Impl, after the bridge (whose threads may still post) is gone.
#include "vok_desktop/window/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop_notifications.hpp"
#include "overlay_windows.hpp"
#include "page_view.hpp"
#include "tray.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/notify/questions.hpp"
#include "vok_desktop/shell/native_updates.hpp"
#include "vok_desktop/ui/first_window.hpp"
#include "vok_net/url.hpp"
#include "vok_os/log.hpp"
#include "vok_os/open/open.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"

namespace vok_desktop::window {

const std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob: https:; media-src 'self' data: blob:; font-src 'self' data:; connect-src "
    "'self'; frame-src 'self' blob: data:; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

namespace {

// Runs a closure once on the main loop, in the order posted.
void post(std::move_only_function<void()> job) {
  using Job = std::move_only_function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

// The page's notification interface stays only in the top frame of the main window's own page:
// every other document of the main webview (another runtime's page, a frame inside the own
// page) loses it before its first script runs, and so does every document of the other views
// (a chat's window, the overlay windows). Permissions and notifications are checked again
// natively.
constexpr const char* kNotificationGuard =
    "(() => { if (window.top === window && location.protocol === 'vok:' &&"
    " location.host === 'app') return;"
    " try { Object.defineProperty(window, 'Notification', { value: undefined,"
    " writable: false, configurable: false }); } catch (e) {} })();";
constexpr const char* kNoNotifications =
    "(() => { try { Object.defineProperty(window, 'Notification', { value: undefined,"
    " writable: false, configurable: false }); } catch (e) {} })();";

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// A chat in a window of its own: the window, its webview and the content manager that holds
// its bridge handler.
struct ChatWindow {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;  // the page, with the Browser panel's view laid over it
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<PageView> page;
};

// The compact chat's frame, in logical points.
constexpr int kCompactMinWidth = 360;
constexpr int kCompactMinHeight = 480;
constexpr int kCompactWidth = 420;
constexpr int kCompactHeight = 640;

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  std::shared_ptr<const vok_server::ServedHost> host;
  std::shared_ptr<const assets::Assets> assets;
  WindowOptions options;
  shell::ShellValues values;
  std::unique_ptr<shell::Bridge> bridge;
  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<int> status{0};
  bool running = false;
  bool ended = false;
  std::unique_ptr<notify::QuestionNotifier> questions;
  std::atomic<std::uint64_t> judged{0};
  std::atomic<std::uint64_t> judged_looking{0};
  std::unique_ptr<Tray> tray;
  PageView main_page;
  GtkWidget* overlay = nullptr;  // the main page, with its Browser panel's view laid over it
  std::map<std::string, ChatWindow, std::less<>> chat_windows;
  // The Browser panel's views by their labels ("vok-browser", "vok-browser-<owner>"), in a
  // page context of their own (made with the first view), with its own website data.
  struct BrowserView {
    std::string owner;
    WebKitWebView* view = nullptr;
    shell::BrowserRect rect;  // where it lies over its page
  };
  std::map<std::string, BrowserView, std::less<>> browsers;
  WebKitWebContext* browser_context = nullptr;
  // Opens an address with the person's browser (blocking): a download a view hands off.
  std::function<DesktopResult<void>(const std::string&)> open_link;
  // The Computer's take-back and check (none without a computer), for the tray's items.
  std::function<std::optional<std::string>()> computer_take_back;
  std::function<shell::Answer()> computer_check;
  std::optional<std::jthread> handoff;  // the last hand-off, joined before the next
  // Cancelled when the shell goes: a bridge thread that waits for the main loop stops waiting.
  vok_os::sync::CancelToken closing;
  // Compact chat: whether the main window is in it, and the full frame saved on the way in.
  struct NormalFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  bool compact = false;
  std::optional<NormalFrame> normal;
  // The computer overlay's windows, and the task that follows the feed's computer activity
  // for them (ended and joined first when the shell goes).
  std::unique_ptr<ComputerOverlay> computer_overlay;
  std::optional<std::jthread> overlay_task;
  guint later_launches = 0;  // the main loop's watch of the store's later launches

  ~Impl() {
    if (later_launches) g_source_remove(later_launches);
    closing.cancel();
    overlay_task.reset();  // its waits end with the token
    questions.reset();     // its wait for the main loop ends with its token
    tray.reset();
    bridge.reset();  // cancels host calls and subscriptions, waits for their threads
    handoff.reset();
    computer_overlay.reset();
    while (!browsers.empty()) close_browser(browsers.begin()->first);
    while (!chat_windows.empty()) {
      // Destroying the window runs its "destroy" handler, which forgets it.
      GtkWidget* chat = chat_windows.begin()->second.window;
      gtk_widget_destroy(chat);
    }
    if (window) gtk_widget_destroy(window);
    if (view) g_object_unref(view);
    if (manager) g_object_unref(manager);
    if (context) g_object_unref(context);
    if (browser_context) g_object_unref(browser_context);
    notifications::shut_down();
  }

  bool looking() const {
    if (!window || !gtk_widget_get_visible(window) || !gtk_window_is_active(GTK_WINDOW(window)))
      return false;
    const auto address = address_of(view);
    return address && shell::own_page(*address);
  }

  // Un-minimised, shown and focused; nothing else changes.
  void show() {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  // Tells the main page which form the window is in.
  void apply_ambient_page() const {
    const std::string_view c = compact ? "true" : "false";
    const std::string script = fmt::format(
        "document.querySelector('.app')?.setAttribute('data-ambient','{0}');"
        "window.dispatchEvent(new CustomEvent('vok:ambient',{{detail:{{active:{0}}}}}));",
        c);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Moves the main window into compact chat (a small window at the top right of the screen)
  // or back to its full frame, then brings it forward. Compact chat not offered: nothing.
  void present(bool want_compact) {
    if (want_compact && !options.compact) return;
    GtkWindow* w = GTK_WINDOW(window);
    // The app the person was in, for the computer tool, read before this window comes forward.
    std::optional<std::string> foreground_error;
    if (want_compact && options.remember_front_app)
      if (const auto address = address_of(view); address && shell::own_page(*address))
        foreground_error = options.remember_front_app();
    const auto tell_foreground = [&] {
      if (foreground_error)
        vok_os::log::warn("vok_ui::desktop",
                          "VOK could not read the foreground app for compact chat",
                          {{"error", *foreground_error}});
    };
    if (want_compact && compact) tell_foreground();
    if (want_compact && !compact) {
      NormalFrame frame;
      gtk_window_get_position(w, &frame.x, &frame.y);
      gtk_window_get_size(w, &frame.width, &frame.height);
      normal = frame;
      gtk_widget_set_size_request(window, kCompactMinWidth, kCompactMinHeight);
      gtk_window_resize(w, kCompactWidth, kCompactHeight);
      GdkRectangle room{0, 0, kCompactWidth + shell::kCompactRight,
                        kCompactHeight + shell::kCompactTop};
      GdkDisplay* display = gdk_display_get_default();
      GdkWindow* surface = gtk_widget_get_window(window);
      if (GdkMonitor* monitor =
              display && surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr)
        gdk_monitor_get_geometry(monitor, &room);
      const auto at = shell::compact_origin(room.x, room.y, room.width, kCompactWidth);
      gtk_window_move(w, at.x, at.y);
      compact = true;
      apply_ambient_page();
      tell_foreground();
    } else if (!want_compact && compact) {
      gtk_widget_set_size_request(window, options.min_width, options.min_height);
      if (normal) {
        gtk_window_resize(w, normal->width, normal->height);
        gtk_window_move(w, normal->x, normal->y);
      }
      normal.reset();
      compact = false;
      apply_ambient_page();
    }
    show();
  }

  // What a chosen tray item does.
  void tray_chosen(std::string_view id) {
    if (id == tray::kOpenItem) {
      present(false);
    } else if (id == tray::kCompactItem) {
      present(true);
    } else if (id == tray::kSettingsItem) {
      present(false);  // the settings open in the full frame
      webkit_web_view_evaluate_javascript(
          view, "window.vok?.openSettings('models')", -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* async, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value) {
              g_object_unref(value);
              return;
            }
            vok_os::log::warn("vok_ui::desktop", "VOK could not open model accounts",
                              {{"error", error_text(error)}});
          },
          nullptr);
    } else if (id == tray::kQuitItem) {
      end(0);
    } else if (id == tray::kComputerStopItem && computer_take_back) {
      std::thread([take_back = computer_take_back] { (void)take_back(); }).detach();
    } else if (id == tray::kComputerCheckItem && computer_check) {
      std::thread([check = computer_check] {
        if (auto checked = check(); !checked)
          vok_os::log::warn("vok_ui::desktop",
                            "Computer message check did not clear the safety block",
                            {{"error", checked.error().chain()}});
      }).detach();
    }
  }

  // The Browser panel's view of `label`, closed and forgotten; nothing when there is none.
  void close_browser(std::string_view label) {
    const auto it = browsers.find(label);
    if (it == browsers.end()) return;
    WebKitWebView* gone = it->second.view;
    browsers.erase(it);
    gtk_widget_destroy(GTK_WIDGET(gone));
    g_object_unref(gone);
  }

  // The page webview's window and overlay of an owner label; none when it has gone.
  std::optional<std::pair<GtkWidget*, GtkWidget*>> owner_window(std::string_view owner) const {
    if (owner == "main") return std::pair(window, overlay);
    const auto it = chat_windows.find(owner);
    if (it == chat_windows.end()) return std::nullopt;
    return std::pair(it->second.window, it->second.overlay);
  }

  // The owner label of an own-page webview.
  std::optional<std::string> owner_of(WebKitWebView* page) const {
    if (page == view) return std::string("main");
    for (const auto& [label, chat] : chat_windows)
      if (chat.view == page) return label;
    return std::nullopt;
  }

  void end(int code) {
    status.store(code);
    ended = true;
    if (running) gtk_main_quit();
  }

  std::optional<std::string> address_of(WebKitWebView* v) const {
    const char* uri = webkit_web_view_get_uri(v);
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
};

namespace {

// The page channel of one webview: feed messages go through window.__vokChannel on the main
// loop; the page's answer (true while it listens) comes back to the forwarder.
class ViewChannel final : public shell::PageChannel {
 public:
  ViewChannel(std::weak_ptr<Shell::Impl> impl, WebKitWebView* view) : impl_(std::move(impl)) {
    g_weak_ref_init(&view_, view);
  }
  ~ViewChannel() override { g_weak_ref_clear(&view_); }

  void send(std::int32_t channel, std::string message,
            std::move_only_function<void(bool)> done) override {
    post([this_ = shared(), channel, message = std::move(message),
          done = std::move(done)]() mutable {
      auto impl = this_->impl_.lock();
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&this_->view_));
      if (!impl || !view) {
        if (view) g_object_unref(view);
        return done(false);
      }
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "channel", g_variant_new_int32(channel));
      g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
      using Done = std::move_only_function<void(bool)>;
      webkit_web_view_call_async_javascript_function(
          view, "return window.__vokChannel(channel, message);", -1, g_variant_builder_end(&args),
          nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            bool listening = false;
            if (value) {
              listening = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
              g_object_unref(value);
            } else if (error) {
              g_error_free(error);
            }
            (*done)(listening);
          },
          new Done(std::move(done)));
      g_object_unref(view);
    });
  }

  void bind(std::weak_ptr<ViewChannel> self) { self_ = std::move(self); }

 private:
  std::shared_ptr<ViewChannel> shared() { return self_.lock(); }

  std::weak_ptr<Shell::Impl> impl_;
  GWeakRef view_;
  std::weak_ptr<ViewChannel> self_;
};

std::shared_ptr<ViewChannel> channel_for(const std::shared_ptr<Shell::Impl>& impl,
                                         WebKitWebView* view) {
  auto channel = std::make_shared<ViewChannel>(impl, view);
  channel->bind(channel);
  return channel;
}

// The answer of the own scheme: a page file with the page's policy, or 404.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<assets::Answer> answer;
  if (path) answer = impl->assets->get(path);
  GBytes* bytes = nullptr;
  const char* type = "text/plain; charset=utf-8";
  int status = 200;
  if (answer) {
    // A built-in file is handed over where it lies (it lives as long as the program); bytes
    // read from disk or filled in are copied into the answer.
    const std::string_view view = answer->view();
    bytes = std::holds_alternative<std::string_view>(answer->bytes)
                ? g_bytes_new_static(view.data(), view.size())
                : g_bytes_new(view.data(), view.size());
    type = answer->content_type.data();
  } else {
    static constexpr std::string_view kNotFound = "not found";
    bytes = g_bytes_new_static(kNotFound.data(), kNotFound.size());
    status = 404;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  // The content type travels with its charset; WebKit reads both from the header.
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// One message of the page: handed to the bridge with the webview's label and address; the
// reply is made on the main loop.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* page = static_cast<PageView*>(data);
  auto* impl = page->impl;
  auto self = impl->shared_from_this();
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // Answers once, on the main loop, then lets go of the reply and its context.
  auto answer = [weak = std::weak_ptr<Shell::Impl>(self), context,
                 reply](shell::Answer result) mutable {
    post([weak, context, reply, result = std::move(result)]() {
      if (result) {
        JSCValue* text = jsc_value_new_string(context, result->c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().chain().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(DesktopError("the page's message is not a command")));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const shell::Caller caller{.label = page->label, .address = impl->address_of(page->view)};
  impl->bridge->dispatch(caller, text ? text : "", std::move(answer),
                         channel_for(self, page->view));
  g_free(text);
  return TRUE;
}

// The navigation guard: the two sentinel addresses are never followed; new windows are not
// opened from the page (outside links go through vok_open_link).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri ? uri : "";
  if (address == shell::kOwnPageSentinel) {
    webkit_policy_decision_ignore(decision);
    if (!impl->values.on_own_page(impl->address_of(view))) {
      if (auto home = impl->values.home.get()) {
        post([weak = impl->weak_from_this(), home = *home] {
          if (auto self = weak.lock()) webkit_web_view_load_uri(self->view, home.c_str());
        });
      }
    }
    return TRUE;
  }
  if (address == shell::kOpenFullSentinel) {
    webkit_policy_decision_ignore(decision);
    post([weak = impl->weak_from_this()] {
      if (auto self = weak.lock()) self->present(false);
    });
    return TRUE;
  }
  return FALSE;  // WebKit's default: follow it
}

// Page loads: an own-page load that starts is counted and closes its window's Browser view; a
// finished load of the main webview gets the window's form again, so a reloaded page keeps it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const auto address = impl->address_of(view);
  if (event == WEBKIT_LOAD_STARTED && address && shell::own_page(*address))
    impl->values.page_loads.fetch_add(1);
  // An own page that loads again starts without a Browser view: the one it had is closed.
  if (shell::load_closes_browser(event == WEBKIT_LOAD_STARTED, address))
    if (const auto owner = impl->owner_of(view)) impl->close_browser(shell::browser_label(*owner));
  if (event == WEBKIT_LOAD_FINISHED && view == impl->view) impl->apply_ambient_page();
}

// The web notification permission (WebKit asks only after a click of the person): granted to
// the main window's own page only.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default
  auto* impl = static_cast<Shell::Impl*>(data);
  const auto address = impl->address_of(view);
  if (view == impl->view && address && shell::own_page(*address))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// A web notification of the main window's own page becomes a system notification; any other
// is dropped.
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const auto address = impl->address_of(view);
  if (view == impl->view && address && shell::own_page(*address)) {
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    (void)notifications::show(title ? title : "", body ? body : "");  // unposted: nothing to do
  }
  return TRUE;
}

// Closing the main window: hidden while a tray host shows the icon that brings it back, or
// always when the window hides on close, else the end.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->options.hide_on_close || (impl->tray && impl->tray->hosted())) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  impl->end(0);
  return TRUE;
}

// GTK's folder chooser, answered once without holding the main loop.
void pick_folder(std::weak_ptr<Shell::Impl> weak, std::optional<std::string> title,
                 std::move_only_function<void(std::optional<std::string>)> done) {
  using Done = std::move_only_function<void(std::optional<std::string>)>;
  post([weak, title = std::move(title), done = std::move(done)]() mutable {
    auto impl = weak.lock();
    if (!impl) return done(std::nullopt);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title ? title->c_str() : nullptr, GTK_WINDOW(impl->window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* done = static_cast<Done*>(data);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = std::string(file);
              g_free(file);
            }
          }
          (*done)(std::move(path));
          g_object_unref(dialog);
        }),
        new Done(std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// Development zoom: Ctrl with "+" (or "="), "-" and "0".
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!impl->options.zoom_keys || (event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  const double zoom = webkit_web_view_get_zoom_level(impl->view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(impl->view, zoom * 1.1);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(impl->view, zoom / 1.1);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      webkit_web_view_set_zoom_level(impl->view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

// A window larger than its monitor's work area in either direction gets the smaller size in
// each direction and is centred; without a monitor nothing changes.
void fit_to_screen(GtkWindow* window) {
  gtk_widget_realize(GTK_WIDGET(window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk_display_get_default();
  if (!surface || !display) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
  if (!monitor) return;
  GdkRectangle whole{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &whole);
  gdk_monitor_get_workarea(monitor, &work);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const auto fitted =
      fitted_size(width, height, {whole.width, whole.height, work.width, work.height});
  if (!fitted) return;
  gtk_window_resize(window, fitted->first, fitted->second);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

}  // namespace

std::optional<std::pair<int, int>> fitted_size(int width, int height, const MonitorAreas& monitor) {
  if (width <= monitor.work_width && height <= monitor.work_height) return std::nullopt;
  return std::pair(std::min(width, monitor.work_width), std::min(height, monitor.work_height));
}

WebKitUserContentManager* page_manager(PageView* page, bool notifications) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vok", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::vok", G_CALLBACK(on_message),
                   page);
  WebKitUserScript* guard = webkit_user_script_new(
      notifications ? kNotificationGuard : kNoNotifications, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, guard);
  webkit_user_script_unref(guard);
  return manager;
}

namespace {

gboolean on_overlay_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                             gpointer data);

// A chat window's navigation guard: no new windows, and neither sentinel is followed (the
// runtime pages and the full window are the main window's).
gboolean on_chat_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view address = uri ? uri : "";
  if (address == shell::kOwnPageSentinel || address == shell::kOpenFullSentinel) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A chat window closed by the person is forgotten: a later detach of that chat makes a new one.
void on_chat_destroy(GtkWidget*, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  auto& windows = page->impl->chat_windows;
  auto it = windows.find(page->label);
  if (it == windows.end()) return;
  page->impl->close_browser(shell::browser_label(page->label));
  ChatWindow gone = std::move(it->second);
  windows.erase(it);
  g_object_unref(gone.view);
  g_object_unref(gone.manager);
}

// Brings the chat window of `label` forward; false when there is none.
bool raise_chat_window(Shell::Impl& impl, std::string_view label) {
  auto it = impl.chat_windows.find(label);
  if (it == impl.chat_windows.end()) return false;
  GtkWindow* window = GTK_WINDOW(it->second.window);
  gtk_window_deiconify(window);
  gtk_widget_show_all(it->second.window);
  gtk_window_present(window);
  return true;
}

// The window of one chat, made like the main window: the same page context (so the same
// storage), a bridge handler of its own, the caller's size (at least the main window's
// least size), placed where the chat was dropped or cascaded from its caller.
void open_chat_window(Shell::Impl& impl, const shell::DetachedWindow& detached) {
  GtkWindow* caller = GTK_WINDOW(impl.window);
  if (auto it = impl.chat_windows.find(detached.caller); it != impl.chat_windows.end())
    caller = GTK_WINDOW(it->second.window);
  int width = 980;
  int height = 720;
  if (gtk_widget_get_realized(GTK_WIDGET(caller))) gtk_window_get_size(caller, &width, &height);
  width = std::max(width, impl.options.min_width);
  height = std::max(height, impl.options.min_height);

  ChatWindow chat;
  chat.page = std::make_unique<PageView>(PageView{.impl = &impl, .label = detached.label});
  chat.manager = page_manager(chat.page.get());
  chat.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                           "user-content-manager", chat.manager, nullptr));
  g_object_ref_sink(chat.view);
  chat.page->view = chat.view;
  WebKitSettings* settings = webkit_web_view_get_settings(chat.view);
  webkit_settings_set_enable_developer_extras(settings, impl.options.zoom_keys);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(chat.view, "decide-policy", G_CALLBACK(on_chat_decide_policy), nullptr);
  g_signal_connect(chat.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(chat.view, "permission-request", G_CALLBACK(on_permission), &impl);
  g_signal_connect(chat.view, "show-notification", G_CALLBACK(on_show_notification), &impl);

  chat.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(chat.window);
  gtk_window_set_title(window, detached.title.c_str());
  gtk_window_set_default_size(window, width, height);
  gtk_widget_set_size_request(chat.window, impl.options.min_width, impl.options.min_height);
  chat.overlay = gtk_overlay_new();
  g_signal_connect(chat.overlay, "get-child-position", G_CALLBACK(on_overlay_position), &impl);
  gtk_container_add(GTK_CONTAINER(chat.overlay), GTK_WIDGET(chat.view));
  gtk_container_add(GTK_CONTAINER(chat.window), chat.overlay);
  if (detached.position) {
    gtk_window_move(window, static_cast<int>(detached.position->first),
                    static_cast<int>(detached.position->second));
  } else if (gtk_widget_get_realized(GTK_WIDGET(caller))) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(caller, &x, &y);
    gtk_window_move(window, x + 28, y + 28);
  }
  g_signal_connect(chat.window, "destroy", G_CALLBACK(on_chat_destroy), chat.page.get());
  webkit_web_view_load_uri(chat.view, detached.address.c_str());
  gtk_widget_show_all(chat.window);
  gtk_window_present(window);
  impl.chat_windows.emplace(detached.label, std::move(chat));
}

// Hands a download's address to the person's browser, at most once every three seconds;
// anything but http and https stays where it is.
void hand_off_download(Shell::Impl& impl, const char* uri) {
  const std::string_view address = uri ? uri : "";
  const auto scheme = vok_net::scheme_prefix(address);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return;
  if (!impl.open_link || !impl.values.downloads.take(shell::epoch_ms())) return;
  impl.handoff.reset();  // three seconds old at least: long done
  impl.handoff.emplace([open = impl.open_link, url = std::string(address)] {
    (void)open(url);  // the person's browser not starting is nothing the view can mend
  });
}

// A view's page loads go to the page that owns it, as {"url", "loading"}.
void on_browser_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* label = gtk_widget_get_name(GTK_WIDGET(view));
  const auto it = impl->browsers.find(label ? label : "");
  if (it == impl->browsers.end()) return;
  const char* uri = webkit_web_view_get_uri(view);
  impl->values.browser_events.send(it->second.owner, uri ? uri : "", event == WEBKIT_LOAD_STARTED);
}

// A view opens no window of its own: a new window the view may open becomes its own
// navigation; a navigation it may not open is not followed; a response it cannot show is a
// download, handed to the person's browser.
gboolean on_browser_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_ignore(decision);
    hand_off_download(
        *impl, webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  const bool may = shell::browser_may_open(address);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (may) {
      const char* name = gtk_widget_get_name(GTK_WIDGET(view));
      post([weak = impl->weak_from_this(), label = std::string(name ? name : ""), address] {
        auto self = weak.lock();
        if (!self) return;
        if (const auto it = self->browsers.find(label); it != self->browsers.end())
          webkit_web_view_load_uri(it->second.view, address.c_str());
      });
    }
    return TRUE;
  }
  if (!may) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A view's script asking for a window gets none.
GtkWidget* on_browser_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// A download the view started itself (a link with "download") is not written: its address
// goes to the person's browser.
void on_browser_download(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const std::string uri = request ? webkit_uri_request_get_uri(request) : "";
  webkit_download_cancel(download);
  hand_off_download(*impl, uri.c_str());
}

// The views' page context: a website data store of their own, kept in the data folder (or
// nowhere), and no own scheme, so no page of the program ever loads in a view.
WebKitWebContext* browser_context(Shell::Impl& impl) {
  if (impl.browser_context) return impl.browser_context;
  const auto& dir = impl.options.data_dir;
  const std::filesystem::path store = dir ? *dir / std::string(shell::kBrowserStore) : "";
  WebKitWebsiteDataManager* data =
      dir ? webkit_website_data_manager_new("base-data-directory", (store / "data").c_str(),
                                            "base-cache-directory", (store / "cache").c_str(),
                                            nullptr)
          : webkit_website_data_manager_new_ephemeral();
  impl.browser_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(impl.browser_context, "download-started", G_CALLBACK(on_browser_download),
                   &impl);
  return impl.browser_context;
}

// A view lies exactly on the rectangle its page gave, whatever size the view would take.
gboolean on_overlay_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                             gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* name = gtk_widget_get_name(widget);
  const auto it = impl->browsers.find(name ? name : "");
  if (it == impl->browsers.end() || it->second.view != WEBKIT_WEB_VIEW(widget)) return FALSE;
  const shell::BrowserRect& rect = it->second.rect;
  *allocation = GdkRectangle{static_cast<int>(rect.x), static_cast<int>(rect.y),
                             static_cast<int>(rect.width), static_cast<int>(rect.height)};
  return TRUE;
}

void place_browser(Shell::Impl::BrowserView& browser, const shell::BrowserRect& rect) {
  browser.rect = rect;
  gtk_widget_queue_resize(GTK_WIDGET(browser.view));
}

// `vok_browser_show` on the main loop: the existing view is placed, shown and navigated; a new
// one is made only for an address while its window has the focus, and not when an own page
// began to load since the page asked.
DesktopResult<bool> show_browser(Shell::Impl& impl, const shell::BrowserShow& show) {
  const std::string label = shell::browser_label(show.owner);
  if (const auto it = impl.browsers.find(label); it != impl.browsers.end()) {
    place_browser(it->second, show.rect);
    gtk_widget_show(GTK_WIDGET(it->second.view));
    if (show.url) webkit_web_view_load_uri(it->second.view, show.url->c_str());
    return true;
  }
  if (!show.url) return false;
  const auto owner = impl.owner_window(show.owner);
  if (!owner)
    return std::unexpected(DesktopError(fmt::format("there is no window `{}`", show.owner)));
  if (!gtk_window_is_active(GTK_WINDOW(owner->first))) return false;
  if (impl.values.page_loads.load() != show.page_loads) return false;
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", browser_context(impl), nullptr));
  g_object_ref_sink(view);
  gtk_widget_set_name(GTK_WIDGET(view), label.c_str());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_browser_load), &impl);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_browser_policy), &impl);
  g_signal_connect(view, "create", G_CALLBACK(on_browser_create), nullptr);
  impl.browsers.emplace(
      label, Shell::Impl::BrowserView{.owner = show.owner, .view = view, .rect = show.rect});
  gtk_overlay_add_overlay(GTK_OVERLAY(owner->second), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, show.url->c_str());
  return true;
}

// `vok_browser` on the main loop; no view: nothing.
void act_on_browser(Shell::Impl& impl, const std::string& owner, shell::BrowserAction action) {
  const std::string label = shell::browser_label(owner);
  const auto it = impl.browsers.find(label);
  if (it == impl.browsers.end()) return;
  WebKitWebView* view = it->second.view;
  const auto run = [view](const char* script) {
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  };
  switch (action) {
    case shell::BrowserAction::hide:
      gtk_widget_hide(GTK_WIDGET(view));
      break;
    case shell::BrowserAction::back:
      run("history.back()");
      break;
    case shell::BrowserAction::forward:
      run("history.forward()");
      break;
    case shell::BrowserAction::reload:
      webkit_web_view_reload(view);
      break;
    case shell::BrowserAction::close:
      impl.close_browser(label);
      break;
  }
}

// Runs `job` on the main loop and waits for its answer; none when the shell went first.
template <class T>
std::optional<T> on_main_loop(std::weak_ptr<Shell::Impl> weak,
                              const vok_os::sync::CancelToken& closing,
                              std::move_only_function<T(Shell::Impl&)> job) {
  auto [tx, rx] = vok_os::sync::OneShot<T>::channel();
  post([weak, job = std::move(job), tx = std::move(tx)]() mutable {
    if (auto self = weak.lock()) (void)tx.send(job(*self));
  });
  auto answer = rx.recv(closing);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The window's services the options leave out, over the shell itself: quitting, the folder
// picker, links, raising and opening chat windows, the Browser panel; each that must touch
// the window runs on the main loop.
void fill_window_services(shell::WindowServices& services, const std::weak_ptr<Shell::Impl>& weak,
                          const vok_os::sync::CancelToken& closing) {
  if (!services.quit)
    services.quit = [weak](int status) {
      post([weak, status] {
        if (auto self = weak.lock()) self->end(status);
      });
    };
  if (!services.pick_folder)
    services.pick_folder = [weak](std::optional<std::string> title, auto done) {
      pick_folder(weak, std::move(title), std::move(done));
    };
  if (!services.open_link)
    services.open_link = [](const std::string& url) -> DesktopResult<void> {
      auto opened = vok_os::open::sys::open(url);
      if (!opened) return std::unexpected(DesktopError(opened.error().message()));
      return {};
    };
  if (!services.raise_window)
    services.raise_window = [weak, closing](const std::string& label) -> DesktopResult<bool> {
      auto raised = on_main_loop<bool>(
          weak, closing, [label](Shell::Impl& self) { return raise_chat_window(self, label); });
      if (!raised) return std::unexpected(DesktopError("the window is closing"));
      return *raised;
    };
  if (!services.open_window)
    services.open_window = [weak,
                            closing](const shell::DetachedWindow& detached) -> DesktopResult<void> {
      auto opened = on_main_loop<bool>(weak, closing, [detached](Shell::Impl& self) {
        open_chat_window(self, detached);
        return true;
      });
      if (!opened) return std::unexpected(DesktopError("the window is closing"));
      return {};
    };
  if (!services.browser_show)
    services.browser_show = [weak, closing](const shell::BrowserShow& show) -> DesktopResult<bool> {
      auto shown = on_main_loop<DesktopResult<bool>>(
          weak, closing, [show](Shell::Impl& self) { return show_browser(self, show); });
      if (!shown) return std::unexpected(DesktopError("the window is closing"));
      return std::move(*shown);
    };
  if (!services.browser_act)
    services.browser_act = [weak, closing](const std::string& owner,
                                           shell::BrowserAction action) -> DesktopResult<void> {
      auto acted = on_main_loop<bool>(weak, closing, [owner, action](Shell::Impl& self) {
        act_on_browser(self, owner, action);
        return true;
      });
      if (!acted) return std::unexpected(DesktopError("the window is closing"));
      return {};
    };
}

// The Computer controls (the page's Stop and Check again, the tray's items) call the host's
// take-back and check as the window's own page.
void fill_computer_services(shell::WindowServices& services,
                            const std::shared_ptr<const vok_server::ServedHost>& host) {
  if (!services.computer_take_back)
    services.computer_take_back = [host]() -> std::optional<std::string> {
      auto stopped =
          host->methods->call(vok_server::HostCaller::window_page("main"), "computer_stop",
                              vok_core::json::Value::object(), vok_os::sync::CancelToken::never());
      if (!stopped || !stopped->is_object()) return std::nullopt;
      auto it = stopped->find("stopped");
      if (it == stopped->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
  if (!services.computer_check)
    services.computer_check = [host]() -> shell::Answer {
      auto checked =
          host->methods->call(vok_server::HostCaller::window_page("main"), "computer_check",
                              vok_core::json::Value::object(), vok_os::sync::CancelToken::never());
      if (!checked) return std::unexpected(std::move(checked).error());
      return vok_core::json::dump(*checked);
    };
}

// The page bridge over the host and the window's services (the options' own, the rest filled
// in), with the ones the shell calls itself kept beside it.
void make_bridge(Shell::Impl& impl, const std::weak_ptr<Shell::Impl>& weak) {
  shell::WindowServices services = impl.options.services;
  fill_window_services(services, weak, impl.closing);
  if (impl.options.computer) fill_computer_services(services, impl.host);
  // The program's own self-update, on the release source and key this build was given; in a
  // window that was given none (the window onto another runtime), with no host here to stop
  // before its restart.
  if (!services.update_status) {
    auto updates = shell::without_host(
        shell::native_updates_of_this_build(),
        [](const std::string& title, const std::string& body) {
          (void)notifications::show(title, body);  // a notice that cannot be shown is no failure
        });
    shell::start_native_updates(updates);
    shell::use_native_updates(services, std::move(updates));
  }
  impl.computer_take_back = services.computer_take_back;
  impl.computer_check = services.computer_check;
  impl.open_link = services.open_link;
  impl.bridge = std::make_unique<shell::Bridge>(impl.host, std::move(services), impl.values);
}

// The web context: the page's storage, kept in the data folder or nowhere, and the own scheme
// served from the page's files, secure and open to CORS.
void make_web_context(Shell::Impl& impl) {
  WebKitWebsiteDataManager* data =
      impl.options.data_dir
          ? webkit_website_data_manager_new(
                "base-data-directory", (*impl.options.data_dir / "data").c_str(),
                "base-cache-directory", (*impl.options.data_dir / "cache").c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral();
  impl.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl.context, std::string(shell::kScheme).c_str(),
                                         serve_scheme, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vok");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vok");
}

// The main webview. The bridge lives in the own page's content managers only: the own page's
// webviews get them, and no other view (a browser view, another runtime's window) ever shares
// one.
void make_main_view(Shell::Impl& impl) {
  impl.main_page = PageView{.impl = &impl, .label = "main", .view = nullptr};
  impl.manager = page_manager(&impl.main_page, true);

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                           "user-content-manager", impl.manager, nullptr));
  g_object_ref_sink(impl.view);
  impl.main_page.view = impl.view;
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, impl.options.zoom_keys);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "permission-request", G_CALLBACK(on_permission), &impl);
  g_signal_connect(impl.view, "show-notification", G_CALLBACK(on_show_notification), &impl);
}

// The top-level window around the main webview (in an overlay, for the Browser panel's views),
// fitted to the screen.
void make_window(Shell::Impl& impl) {
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl.window), impl.options.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), impl.options.width, impl.options.height);
  gtk_widget_set_size_request(impl.window, impl.options.min_width, impl.options.min_height);
  impl.overlay = gtk_overlay_new();
  g_signal_connect(impl.overlay, "get-child-position", G_CALLBACK(on_overlay_position), &impl);
  gtk_container_add(GTK_CONTAINER(impl.overlay), GTK_WIDGET(impl.view));
  gtk_container_add(GTK_CONTAINER(impl.window), impl.overlay);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  g_signal_connect(impl.window, "key-press-event", G_CALLBACK(on_key_press), &impl);
  fit_to_screen(GTK_WINDOW(impl.window));
}

// The first address (the options' or the page's current one) loaded, the window shown unless
// it starts hidden.
void show_first_page(Shell::Impl& impl) {
  const std::string first =
      impl.options.first_address.value_or(shell::page_address(impl.assets->current_namespace()));
  webkit_web_view_load_uri(impl.view, first.c_str());
  if (!impl.options.start_hidden) gtk_widget_show_all(impl.window);
  // The main webview's first own address is home.
  if (shell::own_page(first)) impl.values.home.offer(first);
}

// The question notifications: posted while the person is not looking at the window, which the
// main loop judges.
void make_question_notifier(Shell::Impl& impl, const std::weak_ptr<Shell::Impl>& weak) {
  notifications::init(impl.options.product_name);
  impl.questions = std::make_unique<notify::QuestionNotifier>(
      *impl.host->feed, impl.options.product_name,
      notify::QuestionHooks{
          .looking =
              [weak](const vok_os::sync::CancelToken& cancel) {
                auto [tx, rx] = vok_os::sync::OneShot<bool>::channel();
                post([weak, tx = std::move(tx)]() mutable {
                  auto self = weak.lock();
                  const bool looking = self && self->looking();
                  (void)tx.send(looking);  // the notifier may be gone
                  if (self && looking) self->judged_looking.fetch_add(1);
                  if (self) self->judged.fetch_add(1);
                });
                auto answer = rx.recv(cancel);
                return !answer || *answer;  // no answer: the window is going, post nothing
              },
          .post = [](const std::string& title,
                     const std::string& body) { (void)notifications::show(title, body); },
      });
}

// The follow task's requests, carried to the main loop in the order made; nothing once the
// shell or its overlay is gone.
class PostedOverlay final : public shell::OverlayWindows {
 public:
  explicit PostedOverlay(std::weak_ptr<Shell::Impl> impl) : impl_(std::move(impl)) {}
  void emit(std::string payload) override {
    on_overlay([payload = std::move(payload)](const ComputerOverlay& o) { o.emit(payload); });
  }
  void show_target(bool shown) override {
    on_overlay([shown](const ComputerOverlay& o) { o.show(shell::kOverlayTarget, shown); });
  }
  void move_target(shell::OverlayPoint top_left) override {
    on_overlay([top_left](const ComputerOverlay& o) { o.move(shell::kOverlayTarget, top_left); });
  }
  void place_control(shell::OverlayPoint at) override {
    on_overlay([at](const ComputerOverlay& o) { o.place_control(at); });
  }
  void show_control(bool shown) override {
    on_overlay([shown](const ComputerOverlay& o) { o.show(shell::kOverlayControl, shown); });
  }

 private:
  void on_overlay(std::move_only_function<void(const ComputerOverlay&)> job) {
    post([impl = impl_, job = std::move(job)]() mutable {
      if (auto self = impl.lock(); self && self->computer_overlay) job(*self->computer_overlay);
    });
  }
  std::weak_ptr<Shell::Impl> impl_;
};

// The computer overlay: its two windows, then the task that follows the feed for them, on a
// subscription taken now so that no activity after the start is missed.
vok_core::Expected<void, std::string> start_computer_overlay(
    Shell::Impl& impl, const std::weak_ptr<Shell::Impl>& weak) {
  auto made = ComputerOverlay::create(&impl, impl.context, impl.assets->current_namespace(),
                                      impl.options.overlay_fault);
  if (!made) return std::unexpected(std::move(made).error());
  impl.computer_overlay = std::move(*made);
  std::string accent = impl.options.accent && !impl.options.accent->empty()
                           ? *impl.options.accent
                           : std::string(shell::kDefaultAccent);
  impl.overlay_task.emplace(vok_os::sync::spawn_named(
      "vok-overlay", [feed = impl.host->feed->subscribe(), windows = PostedOverlay(weak),
                      accent = std::move(accent), reduce = &impl.values.reduce_computer_motion,
                      closing = impl.closing]() mutable {
        shell::OverlayFollower follower(
            windows, std::move(accent), *reduce,
            [&closing](std::chrono::milliseconds frame) { return !closing.sleep_for(frame); });
        shell::follow_overlay(*feed, follower, closing);
      }));
  return {};
}

// Runs the main loop until `done` holds or `limit` passes; whether it held.
bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<bool> woken{false};
  // A timer wakes the loop at the deadline, so an idle loop never blocks past it.
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        static_cast<std::atomic<bool>*>(data)->store(true);
        return G_SOURCE_REMOVE;
      },
      &woken);
  bool held = done();
  while (!held && !woken.load() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  if (!woken.load()) g_source_remove(timer);
  return held;
}

// A later launch on this store: the main window comes forward in its full form, then the
// launch is answered (and ends).
void watch_later_launches(Shell::Impl& impl, const std::weak_ptr<Shell::Impl>& weak) {
  if (!impl.options.first_window || impl.options.first_window->listener() < 0) return;
  auto* held = new std::weak_ptr<Shell::Impl>(weak);
  impl.later_launches = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, impl.options.first_window->listener(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        const auto self = static_cast<std::weak_ptr<Shell::Impl>*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        self->options.first_window->answer([&self] { self->present(false); });
        return G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::weak_ptr<Shell::Impl>*>(data); });
}

}  // namespace

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

DesktopResult<std::unique_ptr<Shell>> Shell::create(
    std::shared_ptr<const vok_server::ServedHost> host,
    std::shared_ptr<const assets::Assets> assets, WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(DesktopError("the desktop window needs a display"));
  auto impl = std::make_shared<Impl>();
  impl->host = std::move(host);
  impl->assets = std::move(assets);
  impl->options = std::move(options);
  std::weak_ptr<Impl> weak = impl;

  make_bridge(*impl, weak);
  make_web_context(*impl);
  make_main_view(*impl);
  make_window(*impl);
  show_first_page(*impl);
  make_question_notifier(*impl, weak);
  // Where its windows cannot be made, the window goes on without the overlay and says so.
  if (impl->options.computer) {
    if (auto started = start_computer_overlay(*impl, weak); !started)
      vok_os::log::warn("vok_ui::desktop", shell::kOverlayUnavailable,
                        {{"error", started.error()}});
  }
  watch_later_launches(*impl, weak);
  if (impl->options.tray)
    impl->tray =
        Tray::create(impl->options.product_name, impl->options.compact, impl->options.computer,
                     true, TrayActions{.chosen = [weak](std::string_view id) {
                       if (auto self = weak.lock()) self->tray_chosen(id);
                     }});
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run() {
  if (!impl_->ended) {
    impl_->running = true;
    gtk_main();
    impl_->running = false;
  }
  if (impl_->options.on_exit) impl_->options.on_exit();
  return impl_->status.load();
}

void Shell::quit(int status) {
  post([weak = std::weak_ptr<Impl>(impl_), status] {
    if (auto self = weak.lock()) self->end(status);
  });
}

std::optional<std::string> Shell::Pages::main_address_for_testing() const {
  return impl_->address_of(impl_->view);
}

std::pair<int, int> Shell::window_size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  return {width, height};
}

bool Shell::visible() const {
  return gtk_widget_get_visible(impl_->window);
}

void Shell::load(const std::string& address) {
  webkit_web_view_load_uri(impl_->view, address.c_str());
}

std::function<DesktopResult<void>(const std::string&)> Shell::visitor() const {
  return [weak = std::weak_ptr<Impl>(impl_),
          closing = impl_->closing](const std::string& address) -> DesktopResult<void> {
    auto went = on_main_loop<bool>(weak, closing, [address](Shell::Impl& self) {
      self.values.visits.fetch_add(1);
      webkit_web_view_load_uri(self.view, address.c_str());
      return true;
    });
    if (!went) return std::unexpected(DesktopError("the window is closing"));
    return {};
  };
}

void Shell::Pages::load_html_for_testing(const std::string& html, const std::string& base) {
  webkit_web_view_load_html(impl_->view, html.c_str(), base.c_str());
}

bool Shell::run_until_for_testing(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  return run_loop_until(done, limit);
}

DesktopResult<std::string> Shell::Pages::evaluate(const std::string& script,
                                                  std::chrono::milliseconds limit,
                                                  std::string_view label) {
  WebKitWebView* view = impl_->view;
  WebKitWebView* overlay_view =
      impl_->computer_overlay ? impl_->computer_overlay->view(label) : nullptr;
  if (const auto browser = impl_->browsers.find(label); browser != impl_->browsers.end()) {
    view = browser->second.view;
  } else if (overlay_view) {
    view = overlay_view;
  } else if (label != "main") {
    auto it = impl_->chat_windows.find(label);
    if (it == impl_->chat_windows.end())
      return std::unexpected(DesktopError(fmt::format("there is no window `{}`", label)));
    view = it->second.view;
  }
  struct Result {
    bool done = false;
    DesktopResult<std::string> value = std::string();
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> holder(
            static_cast<std::shared_ptr<Result>*>(data));
        auto& r = **holder;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          r.value = std::unexpected(DesktopError(error_text(error)));
        } else {
          char* json = jsc_value_to_json(value, 0);
          r.value = std::string(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!run_loop_until([&] { return result->done; }, limit))
    return std::unexpected(DesktopError("the script did not answer in time"));
  return result->value;
}

DesktopResult<void> Shell::Pages::snapshot(const std::filesystem::path& png,
                                           std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    std::optional<std::string> error;
    std::filesystem::path png;
  };
  auto result = std::make_shared<Result>();
  result->png = png;
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> holder(
            static_cast<std::shared_ptr<Result>*>(data));
        auto& r = **holder;
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!surface) {
          r.error = error_text(error);
        } else {
          if (cairo_surface_write_to_png(surface, r.png.c_str()) != CAIRO_STATUS_SUCCESS)
            r.error = "the picture could not be written";
          cairo_surface_destroy(surface);
        }
        r.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!run_loop_until([&] { return result->done; }, limit))
    return std::unexpected(DesktopError("the picture was not taken in time"));
  if (result->error) return std::unexpected(DesktopError(*result->error));
  return {};
}

int run(std::shared_ptr<const vok_server::ServedHost> host,
        std::shared_ptr<const assets::Assets> assets, WindowOptions options) {
  auto shell = Shell::create(std::move(host), std::move(assets), std::move(options));
  if (!shell) {
    fmt::print(stderr, "error: {}\n", shell.error().chain());
    return 1;
  }
  return (*shell)->run();
}

shell::ShellValues& Shell::values() {
  return impl_->values;
}

const shell::Bridge& Shell::bridge() const {
  return *impl_->bridge;
}

bool Shell::looking() const {
  return impl_->looking();
}

void Shell::show() {
  impl_->show();
}

void Shell::present(bool compact) {
  impl_->present(compact);
}

bool Shell::compact() const {
  return impl_->compact;
}

Shell::QuestionsJudged Shell::questions_judged_for_testing() const {
  return QuestionsJudged{.judged = impl_->judged.load(), .looking = impl_->judged_looking.load()};
}

Shell::Pages Shell::pages() {
  return Pages(*impl_);
}

Shell::TrayControl Shell::tray() {
  return TrayControl(*impl_);
}

std::vector<Shell::Pages::ChatWindowView> Shell::Pages::chat_windows() const {
  std::vector<ChatWindowView> out;
  for (const auto& [label, chat] : impl_->chat_windows) {
    const char* title = gtk_window_get_title(GTK_WINDOW(chat.window));
    out.push_back({.label = label,
                   .title = title ? title : "",
                   .address = impl_->address_of(chat.view).value_or("")});
  }
  return out;
}

void Shell::Pages::close_chat_window_for_testing(std::string_view label) {
  if (const auto it = impl_->chat_windows.find(label); it != impl_->chat_windows.end())
    gtk_window_close(GTK_WINDOW(it->second.window));
}

std::vector<Shell::Pages::BrowserViewState> Shell::Pages::browser_views_for_testing() const {
  std::vector<BrowserViewState> out;
  for (const auto& [label, browser] : impl_->browsers) {
    GtkWidget* widget = GTK_WIDGET(browser.view);
    GtkAllocation at{};
    gtk_widget_get_allocation(widget, &at);
    // Where it lies over its page: an overlay gives each view a surface of its own.
    int x = 0;
    int y = 0;
    if (const auto owner = impl_->owner_window(browser.owner))
      gtk_widget_translate_coordinates(widget, owner->second, 0, 0, &x, &y);
    out.push_back({.label = label,
                   .owner = browser.owner,
                   .address = impl_->address_of(browser.view).value_or(""),
                   .shown = gtk_widget_get_visible(widget) != FALSE,
                   .loading = webkit_web_view_is_loading(browser.view) != FALSE,
                   .x = x,
                   .y = y,
                   .width = at.width,
                   .height = at.height});
  }
  return out;
}

std::optional<std::vector<tray::MenuItem>> Shell::TrayControl::menu() const {
  if (!impl_->tray) return std::nullopt;
  return impl_->tray->menu();
}

bool Shell::TrayControl::choose(std::string_view id) {
  return impl_->tray && impl_->tray->choose(id);
}

}  // namespace vok_desktop::window
