// The computer overlay's two windows on GTK (overlay_windows.hpp).
#include "overlay_windows.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vok_desktop/shell/own_page.hpp"

namespace vok_desktop::window {

namespace {

// An overlay page stays the own page: it opens no window and follows no link away.
gboolean on_overlay_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
  // Ignoring the decision and returning TRUE settles it here; returning FALSE leaves it to
  // WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The cast below is valid only for a navigation decision, so other types leave first.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request without an address is refused like one that leads away.
  if (!uri || !shell::own_page(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void release(ComputerOverlay::Window& w) {
  // Each pointer is tested because make can stop halfway. The window goes first and drops the
  // container's reference to the view; the unref below drops the one taken in make.
  if (w.window) gtk_widget_destroy(w.window);  // takes the webview out of it
  if (w.view) g_object_unref(w.view);
  if (w.manager) g_object_unref(w.manager);
  // Frees the PageView last, after the view and the manager that were built on it, and leaves null
  // pointers, so a second release does nothing.
  w = ComputerOverlay::Window{};
}

// One overlay window, hidden, with its page loading.
vok_core::Expected<void, std::string> make(ComputerOverlay::Window& w, Shell::Impl* impl,
                                           WebKitWebContext* context, std::string_view label,
                                           const char* title, int width, int height,
                                           const std::string& address, const OverlayFault& fault) {
  // Asked before anything is made; an empty function skips the test.
  if (fault)
    if (auto refused = fault(label)) return std::unexpected(std::move(*refused));
  // On the heap because its address is given to page_manager on the next line and must not change
  // when the Window struct does.
  w.page = std::make_unique<PageView>(PageView{.impl = impl, .label = std::string(label)});
  w.manager = page_manager(w.page.get());
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", w.manager, nullptr));
  // A new widget's reference is floating. Sinking it makes it this struct's own, so release can
  // drop it whether or not the view ever got into a window.
  g_object_ref_sink(w.view);
  w.page->view = w.view;
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const GdkRGBA clear{0, 0, 0, 0};
  // The view paints its own background, so it has to be clear as well as the window around it.
  webkit_web_view_set_background_color(w.view, &clear);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_overlay_policy), nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, title);
  gtk_window_set_role(window, std::string(label).c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  // Together with the next line this asks that neither a click nor being shown takes the keyboard
  // focus from the application in use.
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // Transparent where the page draws nothing, on a screen that composites.
  gtk_widget_set_app_paintable(w.window, TRUE);
  // Null when the screen has no visual with an alpha channel; the default one then stays. The
  // visual must be set before the window is realized below.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window)))
    gtk_widget_set_visual(w.window, rgba);
  gtk_window_set_default_size(window, width, height);
  // A window that cannot be resized takes its size from the size request, not from the default
  // size, so this line is what fixes it.
  gtk_widget_set_size_request(w.window, width, height);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // Only the view is shown; the window stays hidden until show() is called.
  gtk_widget_show(GTK_WIDGET(w.view));
  // Creates the underlying GDK window without putting it on the screen, so that a failure is
  // noticed here.
  gtk_widget_realize(w.window);
  if (!gtk_widget_get_window(w.window))
    return std::unexpected(fmt::format("the window `{}` could not be made", label));
  // Loaded last, with the policy handler connected. The handler judges this first navigation too,
  // so the address must pass own_page.
  webkit_web_view_load_uri(w.view, address.c_str());
  return {};
}

// Clicks pass through the window to the application beneath: an empty input region.
vok_core::Expected<void, std::string> pass_clicks(GtkWidget* window) {
  if (!gdk_display_supports_input_shapes(gtk_widget_get_display(window)))
    return std::unexpected(std::string("the screen cannot let clicks pass through a window"));
  // The region must be empty, not null: a null region would remove the shape and let the window
  // take clicks again.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, none);
  cairo_region_destroy(none);
  return {};
}

// The monitor whose whole frame contains the point, in logical points; none when no monitor
// does.
std::optional<shell::MonitorFrame> monitor_at(GdkDisplay* display, shell::OverlayPoint at) {
  if (!display) return std::nullopt;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle frame{};
    gdk_monitor_get_geometry(monitor, &frame);
    // The right and bottom edges are excluded, so adjoining monitors never both match: with frames
    // at x 0 and x 1920, each 1920 wide, x = 1920 belongs to the second alone.
    if (at.x >= frame.x && at.x < frame.x + frame.width && at.y >= frame.y &&
        at.y < frame.y + frame.height)
      return shell::MonitorFrame{static_cast<double>(frame.x), static_cast<double>(frame.y),
                                 static_cast<double>(frame.width),
                                 static_cast<double>(frame.height)};
  }
  return std::nullopt;
}

}  // namespace

vok_core::Expected<std::unique_ptr<ComputerOverlay>, std::string> ComputerOverlay::create(
    Shell::Impl* impl, WebKitWebContext* context, std::string_view current_namespace,
    const OverlayFault& fault) {
  // The constructor is private, which make_unique cannot reach. Owned from the start, so an early
  // return releases whatever was made.
  std::unique_ptr<ComputerOverlay> overlay(new ComputerOverlay());
  auto made = make(overlay->target_, impl, context, shell::kOverlayTarget, "VOK Computer target",
                   shell::kTargetSide, shell::kTargetSide,
                   shell::overlay_address(current_namespace, shell::kOverlayTarget), fault);
  // Each step runs only if the one before succeeded, so the first failure is the one reported. The
  // control window gets no such call and keeps receiving clicks.
  if (made) made = pass_clicks(overlay->target_.window);
  if (made)
    made = make(overlay->control_, impl, context, shell::kOverlayControl, "VOK Computer controls",
                shell::kControlWidth, shell::kControlHeight,
                shell::overlay_address(current_namespace, shell::kOverlayControl), fault);
  if (!made) return std::unexpected(std::move(made).error());  // the destructor releases both
  return overlay;
}

ComputerOverlay::~ComputerOverlay() {
  release(target_);
  release(control_);
}

WebKitWebView* ComputerOverlay::view(std::string_view label) const {
  if (label == shell::kOverlayTarget) return target_.view;
  if (label == shell::kOverlayControl) return control_.view;
  return nullptr;
}

GtkWidget* ComputerOverlay::window(std::string_view label) const {
  if (label == shell::kOverlayTarget) return target_.window;
  if (label == shell::kOverlayControl) return control_.window;
  return nullptr;
}

// The doubled braces are fmt's escape for single ones: a payload of {"x":1} gives detail: {"x":1}
// inside the event's options.
void ComputerOverlay::emit(const std::string& payload) const {
  // The payload is JSON text the follower wrote, so it is a script's literal as it stands.
  const std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent('computer-overlay', {{detail: {}}}));", payload);
  // No callback is passed, so a script that fails in a page is not reported to the caller.
  for (WebKitWebView* v : {target_.view, control_.view})
    if (v)
      webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
}

void ComputerOverlay::show(std::string_view label, bool shown) const {
  GtkWidget* w = window(label);
  // An unknown label gives no window, and the call then does nothing; move behaves the same way.
  if (!w) return;
  if (shown)
    gtk_widget_show(w);
  else
    gtk_widget_hide(w);
}

void ComputerOverlay::move(std::string_view label, shell::OverlayPoint top_left) const {
  // Rounded to the nearest whole point, halves away from zero: 10.5 becomes 11 and -10.5 becomes
  // -11, where a plain cast would give 10 and -10.
  if (GtkWidget* w = window(label))
    gtk_window_move(GTK_WINDOW(w), static_cast<int>(std::lround(top_left.x)),
                    static_cast<int>(std::lround(top_left.y)));
}

void ComputerOverlay::place_control(shell::OverlayPoint at) const {
  if (!control_.window) return;
  // Looked up by the point, not by where the bar is now, so the bar can change monitors. The
  // result is empty when the point lies on no monitor, and is passed on like that.
  const auto monitor = monitor_at(gtk_widget_get_display(control_.window), at);
  move(shell::kOverlayControl,
       shell::overlay_control_position(at, shell::kControlWidth, shell::kControlHeight, monitor));
}

}  // namespace vok_desktop::window
