// The tray icon on libayatana-appindicator (tray.hpp).
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "vok_desktop/tray/subscription_menu.hpp"

namespace vok_desktop::window {

namespace {

// Puts a menu built from tray::MenuItem values on an app indicator and rebuilds it whole whenever
// the subscription task delivers new entries. Creation builds the first menu and only then starts
// the task; each replacement is posted to the GTK main loop as a job that runs the same build
// again. Every widget with an id carries a copy of it as object data under this key, which the
// click handler, menu() and choose() read back. The Tray owns the shared state, while the task's
// callbacks hold only a weak pointer and a separate alive flag.
constexpr const char* kIdKey = "vok-tray-id";
constexpr const char* kTextKey = "vok-tray-text";

}  // namespace

struct Tray::Impl : std::enable_shared_from_this<Tray::Impl> {
  std::string product;
  bool compact = false;
  bool computer = false;
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* gtk_menu = nullptr;
  std::vector<tray::MenuItem> model;
  // Starts at -1 so that the first build brings it to 0 and only replacements are counted.
  int rebuilt = -1;
  bool hosted = false;
  // Shared on its own so the task can still ask whether the tray exists after Impl is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<tray::SubscriptionMenu> task;

  // The order matters: the flag falls first, so a task asking during its own teardown already
  // hears that the tray is gone, and the task ends before the menu and indicator are released.
  ~Impl() {
    alive->store(false);
    task.reset();
    if (gtk_menu) g_object_unref(gtk_menu);
    if (indicator) g_object_unref(indicator);
  }

  // Builds the menu's widgets from the model and hands them to the indicator.
  void build(const std::optional<std::vector<tray::SubscriptionEntry>>& subscriptions) {
    model = tray::tray_menu(product, compact, computer, subscriptions);
    GtkWidget* menu = gtk_menu_new();
    // A new menu has a floating reference; sinking it gives Impl a reference of its own, released
    // by the next build or the destructor.
    g_object_ref_sink(menu);
    for (const auto& item : model) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        g_object_set_data_full(G_OBJECT(widget), kTextKey, g_strdup(item.text.c_str()), g_free);
        gtk_widget_set_sensitive(widget, item.enabled);
      }
      if (item.id) {
        // The widget owns this copy and frees it with itself, so the id does not depend on the
        // model, which the next build overwrites.
        g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id->c_str()), g_free);
        // A disabled item keeps its id but gets no handler, so choose() finds it and returns true
        // without calling the chosen action.
        if (item.enabled)
          g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                             auto* self = static_cast<Impl*>(data);
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), kIdKey));
                             if (id && self->actions.chosen) self->actions.chosen(id);
                           }),
                           this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // Opening the menu is the person clicking or pointing at the tray.
    g_signal_connect(menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       // The task is null when the tray was created without gather.
                       if (self->task) self->task->wake();
                     }),
                     this);
    // The indicator moves to the new menu before the reference to the old one is dropped.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (gtk_menu) g_object_unref(gtk_menu);
    gtk_menu = menu;
    ++rebuilt;
  }
};

Tray::Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(std::string product, bool compact, bool computer, bool gather,
                                   TrayActions actions) {
  auto impl = std::make_shared<Impl>();
  impl->product = std::move(product);
  impl->compact = compact;
  impl->computer = computer;
  impl->actions = std::move(actions);
  const char* icon = gtk_window_get_default_icon_name();
  impl->indicator = app_indicator_new(std::string(tray::kTrayId).c_str(), icon ? icon : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl->indicator, impl->product.c_str());
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(impl->indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Impl*>(data)->hosted = connected == TRUE;
                   }),
                   impl.get());
  impl->build(gather ? std::optional(std::vector{tray::loading_entry()}) : std::nullopt);
  if (gather) {
    // The task belongs to Impl, so a strong pointer in its callback would form a cycle and the
    // destructor would never run.
    std::weak_ptr<Impl> weak = impl;
    auto alive = impl->alive;
    impl->task = std::make_unique<tray::SubscriptionMenu>(
        tray::real_sources(),
        tray::MenuTarget{
            .tray_exists = [alive] { return alive->load(); },
            .replace =
                [weak](std::vector<tray::SubscriptionEntry> entries,
                       std::function<void(bool)> done) {
                  using Job = std::function<void()>;
                  // The job lives on the heap because a GLib source carries only a raw pointer;
                  // the destroy callback below deletes it once the source is removed.
                  auto* job = new Job([weak, entries = std::move(entries), done = std::move(done)] {
                    // The lock keeps Impl alive through the rebuild. If the tray went away while
                    // the job was queued, the task is told false and no widget is touched.
                    auto self = weak.lock();
                    if (!self) return done(false);
                    self->build(entries);
                    done(true);
                  });
                  g_idle_add_full(
                      G_PRIORITY_DEFAULT,
                      [](gpointer data) -> gboolean {
                        (*static_cast<Job*>(data))();
                        return G_SOURCE_REMOVE;
                      },
                      job, [](gpointer data) { delete static_cast<Job*>(data); });
                },
        });
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

std::vector<tray::MenuItem> Tray::menu() const {
  std::vector<tray::MenuItem> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->gtk_menu));
  for (GList* c = children; c; c = c->next) {
    auto* widget = GTK_WIDGET(c->data);
    tray::MenuItem item{.id = std::nullopt,
                        .text = {},
                        .enabled = gtk_widget_get_sensitive(widget) == TRUE,
                        .separator = GTK_IS_SEPARATOR_MENU_ITEM(widget)};
    if (const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey)))
      item.id = id;
    if (GTK_IS_MENU_ITEM(widget) && !item.separator)
      item.text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    // Separators are reported as enabled whatever the state of their widget.
    if (item.separator) item.enabled = true;
    out.push_back(std::move(item));
  }
  // Frees only the list's links; the widgets still belong to the menu.
  g_list_free(children);
  return out;
}

// Stops at the first widget with this id. The click handler runs inside the activate call, before
// this returns.
bool Tray::choose(std::string_view id) {
  bool found = false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->gtk_menu));
  for (GList* c = children; c && !found; c = c->next) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kIdKey));
    if (item_id && id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      found = true;
    }
  }
  g_list_free(children);
  return found;
}

int Tray::rebuilt() const {
  return impl_->rebuilt;
}

bool Tray::hosted() const {
  return impl_->hosted;
}

}  // namespace vok_desktop::window
