// The desktop tests' GTK 3 application: three windows with scripted scenes, driven by lines
// on standard input.
//
//   "Drovik List"  a Save button over a scrolled list of 2,000 named rows: 2,008 accessible
//                  elements in all ("--rows N": N rows instead)
//   "Drovik Form"  a password field, a check box, a Submit button that is insensitive until
//                  300 ms after the "arm" command, and a search field with a placeholder
//   "Drovik Swap"  two unnamed look-alike icon buttons; "swap" exchanges their places
//
//   "Drovik Act"   (with "--act") the scenes of the action tests: a menu bar (File > Save with
//                  the shortcut ctrl+s, File > Export > PDF), a "Count" button that counts its
//                  clicks (its accessible id "count\u200b-button", with a zero-width space), a
//                  "Name" entry, a "Code" entry that keeps at most 4 characters, a "Size" combo
//                  box (Small, Medium, Large), a "Level" spin button (0 to 100), a "Bold" check
//                  button, a "Details" expander, a "Notes" text area, two labels "Left" and
//                  "Right" that share the accessible id "twin", and a scrolled list of 2,000 rows
//                  whose last row is shown only after scrolling ("--rows N": N rows, as in
//                  "Drovik List")
//
//   "Drovik Chat"  (with "--chat", shown alone) a conversation with "Ada": its name, the list
//                  of sent messages, and a focused "Message" entry whose Return sends its text
//                  as a new row (described "Your message, {text}") and empties it
//
//   "Drovik Page"  (with "--page", shown alone) a window laid out as a browser shows a page
//                  with an in-page alert and dialog (the roles web content gives them): a
//                  view 220 pixels high whose content is a document ("Page") holding an alert
//                  ("Offline", a "Dismiss" button) and a dialog ("Cookies", 120 pixels
//                  narrower than the page: an "Accept" button that counts its clicks, with a
//                  "Later" button laid beside it past the dialog's right edge, outside the
//                  dialog's frame but inside the view; an "Email" entry, a "Files" list of
//                  rows "Report" and "Budget", and a "Decline" button 200 pixels high that
//                  runs past the view's bottom, with a "Preferences" button laid below it,
//                  outside the dialog's frame and below the view); above the view a "Page
//                  actions" menu button (described "Actions for the selected items") that
//                  opens a menu
//
//   "Drovik Controls" (with "--controls", shown with "Drovik Blank", a window with a label
//                  and nothing that takes the focus; "--many" adds "Drovik Many", a list of 1,100
//                  labelled rows) the scenes of the actions' refusals and verifications: a
//                  "Push" button, a "Locked" check button that never stays checked, a
//                  "Flicker" check button that turns back 100 ms after it turns, a "Mixed" check
//                  button in its inconsistent state, the radio
//                  buttons "North" (checked) and "South", a "Stuck" expander that never stays
//                  open, a "Stepper" (a read-only value with its own "increase" and "decrease"
//                  actions, "decrease" alone at its maximum), a "Choices" list (rows "Alpha",
//                  "alpha", "Beta"), a "Sticky" list (rows "One", "Two") that undoes every selection, a
//                  "Nested" list whose one row holds its label nine boxes
//                  deep, a "Selection actions" menu button (described "Actions for the selected
//                  items") that opens a menu, a "Flavor" combo box, a "Long" list of 12 rows
//                  of 21 pixels in a view 200 pixels high, and a "Tall" list whose one row,
//                  400 pixels high, never fits its view of 150
//
// Commands: "arm", "swap", "dup" (a second window titled "Drovik Swap", placed over the first),
// "stray" (a plain X window of this process, "Drovik Stray", that the accessibility bus does
// not know: answered once the window manager lists it), "unfocusable" (the same window,
// titled "Drovik Unfocusable", refusing the input focus), "unstray" (closes either),
// "chat" (answers "chat sent=<n> last=<text> composer=<text>" before "chat done"), "clear"
// (empties the chat's composer), "renew" (the action window's rows made anew: other accessible
// objects of the same names),
// "state" (answers "state clicks=<n> name=<entry> size=<combo> level=<spin> bold=<0|1>
// saves=<n> expanded=<0|1> notes=<text> export=<n> code=<entry>" before "state done"), "controls"
// (answers "controls locked=<0|1> flicker=<0|1> north=<0|1> south=<0|1> stuck=<0|1>
// stepper=<value> choice=<selected row> flavor=<combo> long=<scroll position> pushes=<n>
// wheels=<n> wheel_shift=<0|1>": the wheel events the long view got, and whether Shift was held
// at the last), "stepper <value> <step> <maximum>" (sets the stepper), "sheet" (a modal dialog
// "Drovik Sheet" transient for "Drovik Controls"), "unsheet" (closes it), "alert" (a message
// window "Drovik Alert", the accessible alert of the same name, transient for "Drovik
// Controls" and not modal), "unalert" (closes it), "palette" (a dialog "Drovik Palette"
// transient for "Drovik Controls" and not modal), "unpalette" (closes it), "panel" (a window
// "Drovik Panel" of its own whose one child is the accessible dialog "Drovik Inner"),
// "unpanel" (closes it), "page" (answers "page
// accepts=<n> email=<entry> files=<selected row>" before "page done"), "quit". Each command is
// answered with its name and "done" on standard output once it has taken effect.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_rows = 2000;

static GtkWidget* g_submit;
static int g_act = 0;
static int g_chat = 0;
static int g_sent = 0;
static GtkWidget* g_messages;
static GtkWidget* g_composer;
static char g_last[256];
static int g_clicks = 0;
static int g_exports = 0;
static int g_saves = 0;
static GtkWidget* g_details;
static GtkWidget* g_name;
static GtkWidget* g_code;
static GtkWidget* g_rows_list;
static GtkWidget* g_size;
static GtkWidget* g_level;
static GtkWidget* g_bold;
static GtkWidget* g_notes;
static GtkWidget* g_swap_box;
static GtkWidget* g_swap_first;

static void answer(const char* command) {
  printf("%s done\n", command);
  fflush(stdout);
}

static GtkWidget* list_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik List");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 900);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* save = gtk_button_new_with_label("Save");
  atk_object_set_accessible_id(gtk_widget_get_accessible(save), "save-button");
  gtk_box_pack_start(GTK_BOX(column), save, FALSE, FALSE, 0);
  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  GtkWidget* list = gtk_list_box_new();
  for (int i = 0; i < g_rows; ++i) {
    GtkWidget* row = gtk_list_box_row_new();
    char name[32];
    snprintf(name, sizeof name, "Row %d", i + 1);
    atk_object_set_name(gtk_widget_get_accessible(row), name);
    gtk_widget_set_size_request(row, -1, 20);
    gtk_container_add(GTK_CONTAINER(list), row);
  }
  gtk_container_add(GTK_CONTAINER(scroller), list);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  return window;
}

static gboolean enable_submit(gpointer data) {
  (void)data;
  gtk_widget_set_sensitive(g_submit, TRUE);
  answer("arm");
  return G_SOURCE_REMOVE;
}

static GtkWidget* form_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Form");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  gtk_window_move(GTK_WINDOW(window), 640, 0);
  GtkWidget* grid = gtk_grid_new();
  GtkWidget* label = gtk_label_new("Password");
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), password);
  gtk_grid_attach(GTK_GRID(grid), label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), password, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), gtk_check_button_new_with_label("Remember me"), 1, 1, 1, 1);
  GtkWidget* search = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(search), "Search");
  gtk_grid_attach(GTK_GRID(grid), search, 1, 3, 1, 1);
  g_submit = gtk_button_new_with_label("Submit");
  gtk_widget_set_sensitive(g_submit, FALSE);
  gtk_grid_attach(GTK_GRID(grid), g_submit, 1, 2, 1, 1);
  gtk_container_add(GTK_CONTAINER(window), grid);
  return window;
}

static GtkWidget* swap_window(int x, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Swap");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  for (int i = 0; i < 2; ++i) {
    // An image without an icon name: the button has no accessible name at all.
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
    gdk_pixbuf_fill(pixels, 0x336699ff);
    GtkWidget* button = gtk_button_new();
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_pixbuf(pixels));
    g_object_unref(pixels);
    gtk_widget_set_size_request(button, 60, 40);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    if (i == 0 && g_swap_first == NULL) g_swap_first = button;
  }
  if (g_swap_box == NULL) g_swap_box = box;
  gtk_container_add(GTK_CONTAINER(window), box);
  return window;
}

static void on_count(GtkButton* button, gpointer data) {
  (void)data;
  ++g_clicks;
  char label[32];
  snprintf(label, sizeof label, "Count %d", g_clicks);
  (void)button;
  (void)label;
}

static void on_save(GtkMenuItem* item, gpointer data) {
  (void)item;
  (void)data;
  ++g_saves;
}

static void on_export(GtkMenuItem* item, gpointer data) {
  (void)item;
  (void)data;
  ++g_exports;
}

// The action window's rows, "Item 1" to "Item <rows>".
static void add_rows(GtkWidget* list) {
  for (int i = 0; i < g_rows; ++i) {
    GtkWidget* row = gtk_list_box_row_new();
    char name[32];
    snprintf(name, sizeof name, "Item %d", i + 1);
    gtk_container_add(GTK_CONTAINER(row), gtk_label_new(name));
    atk_object_set_name(gtk_widget_get_accessible(row), name);
    gtk_container_add(GTK_CONTAINER(list), row);
  }
}

static GtkWidget* act_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Act");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 600);
  gtk_window_move(GTK_WINDOW(window), 700, 300);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* file_menu = gtk_menu_new();
  GtkWidget* export_item = gtk_menu_item_new_with_label("Export");
  GtkWidget* export_menu = gtk_menu_new();
  GtkWidget* pdf = gtk_menu_item_new_with_label("PDF");
  g_signal_connect(pdf, "activate", G_CALLBACK(on_export), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(export_menu), pdf);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(export_item), export_menu);
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  GtkWidget* save = gtk_menu_item_new_with_label("Save");
  gtk_widget_add_accelerator(save, "activate", accels, GDK_KEY_s, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  g_signal_connect(save, "activate", G_CALLBACK(on_save), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(file_menu), save);
  gtk_menu_shell_append(GTK_MENU_SHELL(file_menu), export_item);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), file_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  GtkWidget* count = gtk_button_new_with_label("Count");
  atk_object_set_accessible_id(gtk_widget_get_accessible(count), "count\u200b-button");
  g_signal_connect(count, "clicked", G_CALLBACK(on_count), NULL);
  gtk_box_pack_start(GTK_BOX(column), count, FALSE, FALSE, 0);
  g_name = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(g_name), "Name");
  gtk_box_pack_start(GTK_BOX(column), g_name, FALSE, FALSE, 0);
  g_code = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(g_code), 4);
  atk_object_set_name(gtk_widget_get_accessible(g_code), "Code");
  gtk_box_pack_start(GTK_BOX(column), g_code, FALSE, FALSE, 0);
  g_size = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_size), "Small");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_size), "Medium");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_size), "Large");
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_size), 0);
  atk_object_set_name(gtk_widget_get_accessible(g_size), "Size");
  gtk_box_pack_start(GTK_BOX(column), g_size, FALSE, FALSE, 0);
  g_level = gtk_spin_button_new_with_range(0, 100, 1);
  atk_object_set_name(gtk_widget_get_accessible(g_level), "Level");
  gtk_box_pack_start(GTK_BOX(column), g_level, FALSE, FALSE, 0);
  g_bold = gtk_check_button_new_with_label("Bold");
  gtk_box_pack_start(GTK_BOX(column), g_bold, FALSE, FALSE, 0);
  g_details = gtk_expander_new("Details");
  gtk_container_add(GTK_CONTAINER(g_details), gtk_label_new("More about it"));
  gtk_box_pack_start(GTK_BOX(column), g_details, FALSE, FALSE, 0);
  g_notes = gtk_text_view_new();
  atk_object_set_name(gtk_widget_get_accessible(g_notes), "Notes");
  gtk_widget_set_size_request(g_notes, -1, 60);
  gtk_box_pack_start(GTK_BOX(column), g_notes, FALSE, FALSE, 0);
  GtkWidget* twins = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  const char* twin_names[] = {"Left", "Right"};
  for (int i = 0; i < 2; ++i) {
    GtkWidget* twin = gtk_label_new(twin_names[i]);
    atk_object_set_accessible_id(gtk_widget_get_accessible(twin), "twin");
    gtk_box_pack_start(GTK_BOX(twins), twin, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(column), twins, FALSE, FALSE, 0);
  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  atk_object_set_name(gtk_widget_get_accessible(scroller), "Rows");
  g_rows_list = gtk_list_box_new();
  add_rows(g_rows_list);
  gtk_container_add(GTK_CONTAINER(scroller), g_rows_list);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  return window;
}

static void on_send(GtkEntry* entry, gpointer data) {
  (void)data;
  const char* text = gtk_entry_get_text(entry);
  if (*text == '\0') return;
  GtkWidget* row = gtk_list_box_row_new();
  GtkWidget* label = gtk_label_new(text);
  // A message app says which rows went out: the row's accessible description.
  char said[sizeof g_last + 16];
  snprintf(said, sizeof said, "Your message, %s", text);
  atk_object_set_description(gtk_widget_get_accessible(label), said);
  gtk_container_add(GTK_CONTAINER(row), label);
  gtk_container_add(GTK_CONTAINER(g_messages), row);
  gtk_widget_show_all(row);
  snprintf(g_last, sizeof g_last, "%s", text);
  ++g_sent;
  gtk_entry_set_text(entry, "");
}

static GtkWidget* chat_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Chat");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 400);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(column), gtk_label_new("Ada"), FALSE, FALSE, 0);
  g_messages = gtk_list_box_new();
  atk_object_set_name(gtk_widget_get_accessible(g_messages), "Messages");
  gtk_box_pack_start(GTK_BOX(column), g_messages, TRUE, TRUE, 0);
  g_composer = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(g_composer), "Message");
  g_signal_connect(g_composer, "activate", G_CALLBACK(on_send), NULL);
  gtk_box_pack_start(GTK_BOX(column), g_composer, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  gtk_widget_grab_focus(g_composer);
  return window;
}


// ---- the controls scene ----

static int g_controls = 0;
static int g_many = 0;
static int g_pushes = 0;
static GtkWidget* g_locked;
static GtkWidget* g_flicker;
static GtkWidget* g_north;
static GtkWidget* g_south;
static GtkWidget* g_stuck;
static GtkWidget* g_choices;
static GtkWidget* g_flavor;
static GtkWidget* g_controls_window;
static GtkWidget* g_sheet;
static GtkWidget* g_alert;
static GtkWidget* g_palette;
static GtkWidget* g_panel;
static GtkWidget* g_long;
static int g_wheels = 0;
static int g_wheel_shift = 0;
static double g_step_value = 0;
static double g_step_size = 1;
static double g_step_max = 100;

// The stepper: a drawing area whose accessible is a read-only spin button with the actions
// "increase" and "decrease" ("decrease" alone at its maximum).
typedef struct {
  GtkWidgetAccessible parent;
} DrovikStepperAccessible;
typedef struct {
  GtkWidgetAccessibleClass parent_class;
} DrovikStepperAccessibleClass;

static void stepper_action_init(AtkActionIface* iface);
static void stepper_value_init(AtkValueIface* iface);
G_DEFINE_TYPE_WITH_CODE(DrovikStepperAccessible, drovik_stepper_accessible,
                        GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, stepper_action_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, stepper_value_init))

static const char* stepper_action_name_at(int i) {
  if (g_step_value >= g_step_max) return i == 0 ? "decrease" : NULL;
  return i == 0 ? "increase" : i == 1 ? "decrease" : NULL;
}

static void stepper_show(GtkWidget* widget) {
  gtk_widget_queue_draw(widget);
}

static gint stepper_n_actions(AtkAction* action) {
  (void)action;
  return g_step_value >= g_step_max ? 1 : 2;
}

static const gchar* stepper_action_name(AtkAction* action, gint i) {
  (void)action;
  return stepper_action_name_at(i);
}

static gboolean stepper_do_action(AtkAction* action, gint i) {
  const char* name = stepper_action_name_at(i);
  if (name == NULL) return FALSE;
  if (strcmp(name, "increase") == 0) {
    g_step_value += g_step_size;
    if (g_step_value > g_step_max) g_step_value = g_step_max;
  } else {
    g_step_value -= g_step_size;
    if (g_step_value < 0) g_step_value = 0;
  }
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  if (widget) stepper_show(widget);
  return TRUE;
}

static void stepper_action_init(AtkActionIface* iface) {
  iface->get_n_actions = stepper_n_actions;
  iface->get_name = stepper_action_name;
  iface->get_localized_name = stepper_action_name;
  iface->do_action = stepper_do_action;
}

static void stepper_number(GValue* value, double v) {
  memset(value, 0, sizeof *value);
  g_value_init(value, G_TYPE_DOUBLE);
  g_value_set_double(value, v);
}

static void stepper_current(AtkValue* obj, GValue* value) {
  (void)obj;
  stepper_number(value, g_step_value);
}
static void stepper_minimum(AtkValue* obj, GValue* value) {
  (void)obj;
  stepper_number(value, 0);
}
static void stepper_maximum(AtkValue* obj, GValue* value) {
  (void)obj;
  stepper_number(value, g_step_max);
}
static gboolean stepper_set_current(AtkValue* obj, const GValue* value) {
  (void)obj;
  (void)value;
  return FALSE;
}
static void stepper_value_and_text(AtkValue* obj, gdouble* value, gchar** text) {
  (void)obj;
  *value = g_step_value;
  if (text) *text = NULL;
}

static void stepper_value_init(AtkValueIface* iface) {
  iface->get_current_value = stepper_current;
  iface->get_minimum_value = stepper_minimum;
  iface->get_maximum_value = stepper_maximum;
  iface->set_current_value = stepper_set_current;
  iface->get_value_and_text = stepper_value_and_text;
}

static AtkStateSet* stepper_ref_state_set(AtkObject* obj) {
  AtkStateSet* set =
      ATK_OBJECT_CLASS(drovik_stepper_accessible_parent_class)->ref_state_set(obj);
  atk_state_set_add_state(set, ATK_STATE_READ_ONLY);
  return set;
}

static void stepper_accessible_initialize(AtkObject* obj, gpointer data) {
  ATK_OBJECT_CLASS(drovik_stepper_accessible_parent_class)->initialize(obj, data);
  atk_object_set_role(obj, ATK_ROLE_SPIN_BUTTON);
}

static void drovik_stepper_accessible_class_init(DrovikStepperAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->ref_state_set = stepper_ref_state_set;
  atk->initialize = stepper_accessible_initialize;
}

static void drovik_stepper_accessible_init(DrovikStepperAccessible* self) {
  (void)self;
}

typedef struct {
  GtkDrawingArea parent;
} DrovikStepper;
typedef struct {
  GtkDrawingAreaClass parent_class;
} DrovikStepperClass;
G_DEFINE_TYPE(DrovikStepper, drovik_stepper, GTK_TYPE_DRAWING_AREA)

static void drovik_stepper_class_init(DrovikStepperClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass),
                                       drovik_stepper_accessible_get_type());
}

static void drovik_stepper_init(DrovikStepper* self) {
  gtk_widget_set_size_request(GTK_WIDGET(self), 120, 20);
}

static GtkWidget* g_stepper;

static void on_locked(GtkToggleButton* button, gpointer data) {
  (void)data;
  // Never stays checked: turned back at once.
  if (gtk_toggle_button_get_active(button)) gtk_toggle_button_set_active(button, FALSE);
}

static gboolean unflicker(gpointer data) {
  (void)data;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_flicker), FALSE);
  return G_SOURCE_REMOVE;
}

static void on_flicker(GtkToggleButton* button, gpointer data) {
  (void)data;
  if (gtk_toggle_button_get_active(button)) g_timeout_add(100, unflicker, NULL);
}

static void on_stuck(GObject* expander, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  if (gtk_expander_get_expanded(GTK_EXPANDER(expander)))
    gtk_expander_set_expanded(GTK_EXPANDER(expander), FALSE);
}

static void on_push(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  ++g_pushes;
}

static gboolean on_wheel(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
  (void)widget;
  (void)data;
  ++g_wheels;
  g_wheel_shift = (event->state & GDK_SHIFT_MASK) ? 1 : 0;
  return FALSE;
}

static GtkWidget* named_row(const char* name) {
  GtkWidget* row = gtk_list_box_row_new();
  gtk_container_add(GTK_CONTAINER(row), gtk_label_new(name));
  atk_object_set_name(gtk_widget_get_accessible(row), name);
  return row;
}

static void on_sticky(GtkListBox* list, GtkListBoxRow* row, gpointer data) {
  (void)data;
  // Never keeps a selection: undone as soon as it is made.
  if (row) gtk_list_box_unselect_all(list);
}

static GtkWidget* named_list(const char* name) {
  GtkWidget* list = gtk_list_box_new();
  atk_object_set_name(gtk_widget_get_accessible(list), name);
  return list;
}

static GtkWidget* controls_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Controls");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 900);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* push = gtk_button_new_with_label("Push");
  g_signal_connect(push, "clicked", G_CALLBACK(on_push), NULL);
  gtk_box_pack_start(GTK_BOX(column), push, FALSE, FALSE, 0);
  g_locked = gtk_check_button_new_with_label("Locked");
  g_signal_connect(g_locked, "toggled", G_CALLBACK(on_locked), NULL);
  gtk_box_pack_start(GTK_BOX(column), g_locked, FALSE, FALSE, 0);
  g_flicker = gtk_check_button_new_with_label("Flicker");
  g_signal_connect(g_flicker, "toggled", G_CALLBACK(on_flicker), NULL);
  gtk_box_pack_start(GTK_BOX(column), g_flicker, FALSE, FALSE, 0);
  GtkWidget* mixed = gtk_check_button_new_with_label("Mixed");
  gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(mixed), TRUE);
  gtk_box_pack_start(GTK_BOX(column), mixed, FALSE, FALSE, 0);
  g_north = gtk_radio_button_new_with_label(NULL, "North");
  g_south = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(g_north), "South");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_north), TRUE);
  gtk_box_pack_start(GTK_BOX(column), g_north, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), g_south, FALSE, FALSE, 0);
  g_stuck = gtk_expander_new("Stuck");
  gtk_container_add(GTK_CONTAINER(g_stuck), gtk_label_new("Never shown"));
  g_signal_connect(g_stuck, "notify::expanded", G_CALLBACK(on_stuck), NULL);
  gtk_box_pack_start(GTK_BOX(column), g_stuck, FALSE, FALSE, 0);
  g_stepper = g_object_new(drovik_stepper_get_type(), NULL);
  atk_object_set_name(gtk_widget_get_accessible(g_stepper), "Stepper");
  stepper_show(g_stepper);
  gtk_box_pack_start(GTK_BOX(column), g_stepper, FALSE, FALSE, 0);
  g_choices = named_list("Choices");
  gtk_container_add(GTK_CONTAINER(g_choices), named_row("Alpha"));
  gtk_container_add(GTK_CONTAINER(g_choices), named_row("alpha"));
  gtk_container_add(GTK_CONTAINER(g_choices), named_row("Beta"));
  gtk_box_pack_start(GTK_BOX(column), g_choices, FALSE, FALSE, 0);
  GtkWidget* sticky = named_list("Sticky");
  gtk_container_add(GTK_CONTAINER(sticky), named_row("One"));
  gtk_container_add(GTK_CONTAINER(sticky), named_row("Two"));
  g_signal_connect(sticky, "row-selected", G_CALLBACK(on_sticky), NULL);
  gtk_box_pack_start(GTK_BOX(column), sticky, FALSE, FALSE, 0);
  GtkWidget* nested = named_list("Nested");
  GtkWidget* outer = gtk_list_box_row_new();
  atk_object_set_name(gtk_widget_get_accessible(outer), "Outer");
  GtkWidget* parent = outer;
  for (int i = 0; i < 9; ++i) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(parent), box);
    parent = box;
  }
  gtk_container_add(GTK_CONTAINER(parent), gtk_label_new("Hidden"));
  gtk_container_add(GTK_CONTAINER(nested), outer);
  gtk_box_pack_start(GTK_BOX(column), nested, FALSE, FALSE, 0);
  GtkWidget* actions = gtk_menu_button_new();
  gtk_button_set_label(GTK_BUTTON(actions), "Selection actions");
  AtkObject* actions_a11y = gtk_widget_get_accessible(actions);
  atk_object_set_name(actions_a11y, "Selection actions");
  atk_object_set_description(actions_a11y, "Actions for the selected items");
  atk_object_set_role(actions_a11y, ATK_ROLE_PUSH_BUTTON_MENU);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Delete selected"));
  gtk_widget_show_all(menu);
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(actions), menu);
  gtk_box_pack_start(GTK_BOX(column), actions, FALSE, FALSE, 0);
  g_flavor = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_flavor), "Vanilla");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_flavor), "Chocolate");
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_flavor), 0);
  atk_object_set_name(gtk_widget_get_accessible(g_flavor), "Flavor");
  gtk_box_pack_start(GTK_BOX(column), g_flavor, FALSE, FALSE, 0);
  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  atk_object_set_name(gtk_widget_get_accessible(scroller), "Long view");
  gtk_widget_set_size_request(scroller, -1, 200);
  g_signal_connect(scroller, "scroll-event", G_CALLBACK(on_wheel), NULL);
  g_long = named_list("Long");
  for (int i = 0; i < 12; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Line %d", i + 1);
    GtkWidget* row = named_row(name);
    gtk_widget_set_size_request(row, -1, 21);
    gtk_container_add(GTK_CONTAINER(g_long), row);
  }
  gtk_container_add(GTK_CONTAINER(scroller), g_long);
  gtk_box_pack_start(GTK_BOX(column), scroller, FALSE, FALSE, 0);
  GtkWidget* tall_scroller = gtk_scrolled_window_new(NULL, NULL);
  atk_object_set_name(gtk_widget_get_accessible(tall_scroller), "Tall view");
  gtk_widget_set_size_request(tall_scroller, -1, 150);
  GtkWidget* tall = named_list("Tall");
  GtkWidget* tall_row = named_row("Tall line");
  gtk_widget_set_size_request(tall_row, -1, 400);
  gtk_container_add(GTK_CONTAINER(tall), tall_row);
  gtk_container_add(GTK_CONTAINER(tall_scroller), tall);
  gtk_box_pack_start(GTK_BOX(column), tall_scroller, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  return window;
}

static GtkWidget* blank_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), 600, 0);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("Nothing to focus"));
  return window;
}

static GtkWidget* many_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Many");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 400);
  gtk_window_move(GTK_WINDOW(window), 600, 200);
  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  GtkWidget* list = named_list("Many");
  for (int i = 0; i < 1100; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Entry %d", i + 1);
    gtk_container_add(GTK_CONTAINER(list), named_row(name));
  }
  gtk_container_add(GTK_CONTAINER(scroller), list);
  gtk_container_add(GTK_CONTAINER(window), scroller);
  return window;
}

static void print_controls(void) {
  GtkListBoxRow* chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(g_choices));
  const char* choice = chosen ? atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(chosen)))
                              : "";
  gchar* flavor = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(g_flavor));
  GtkAdjustment* adjustment =
      gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(
          gtk_widget_get_parent(g_long))));
  printf(
      "controls locked=%d flicker=%d north=%d south=%d stuck=%d stepper=%g choice=%s "
      "flavor=%s long=%g pushes=%d wheels=%d wheel_shift=%d\n",
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_locked)),
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_flicker)),
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_north)),
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_south)),
      gtk_expander_get_expanded(GTK_EXPANDER(g_stuck)), g_step_value, choice,
      flavor ? flavor : "", gtk_adjustment_get_value(adjustment), g_pushes, g_wheels,
      g_wheel_shift);
  g_free(flavor);
}

static void print_state(void) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_notes));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* notes = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  gchar* size = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(g_size));
  printf(
      "state clicks=%d name=%s size=%s level=%d bold=%d saves=%d expanded=%d notes=%s "
      "export=%d code=%s\n",
      g_clicks, gtk_entry_get_text(GTK_ENTRY(g_name)), size ? size : "",
      gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(g_level)),
      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_bold)) ? 1 : 0, g_saves,
      gtk_expander_get_expanded(GTK_EXPANDER(g_details)) ? 1 : 0, notes, g_exports,
      gtk_entry_get_text(GTK_ENTRY(g_code)));
  g_free(notes);
  g_free(size);
}

// ---- the page scene ----

static int g_page = 0;
static int g_accepts = 0;
static GtkWidget* g_email;
static GtkWidget* g_files;

static void on_accept(GtkButton* button, gpointer data) {
  (void)button;
  (void)data;
  ++g_accepts;
}

// A box that web content would expose with `role` and `name`.
static GtkWidget* page_part(AtkRole role, const char* name) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  AtkObject* a11y = gtk_widget_get_accessible(box);
  atk_object_set_role(a11y, role);
  atk_object_set_name(a11y, name);
  return box;
}

// Lays an overlay's child at its natural size 10 pixels off the overlay's right edge (`data`
// 0) or below its bottom edge (1): as a page hangs a control over its dialog, outside the
// dialog's own frame. The child has a window of its own, which only the view clips.
static gboolean outside_the_overlay(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* where,
                                    gpointer data) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(overlay), &a);
  int least = 0;
  gtk_widget_get_preferred_width(child, &least, &where->width);
  gtk_widget_get_preferred_height(child, &least, &where->height);
  const int below = GPOINTER_TO_INT(data);
  where->x = below ? 0 : a.width + 10;
  where->y = below ? a.height + 10 : 0;
  return TRUE;
}

// `main` with `hung` laid outside it (outside_the_overlay with `below`).
static GtkWidget* hung_outside(GtkWidget* main, GtkWidget* hung, int below) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), main);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hung);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(outside_the_overlay),
                   GINT_TO_POINTER(below));
  return overlay;
}

static GtkWidget* page_window(void) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drovik Page");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 320);
  gtk_window_move(GTK_WINDOW(window), 200, 100);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* actions = gtk_menu_button_new();
  gtk_button_set_label(GTK_BUTTON(actions), "Page actions");
  AtkObject* actions_a11y = gtk_widget_get_accessible(actions);
  atk_object_set_name(actions_a11y, "Page actions");
  atk_object_set_description(actions_a11y, "Actions for the selected items");
  atk_object_set_role(actions_a11y, ATK_ROLE_PUSH_BUTTON_MENU);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Delete selected"));
  gtk_widget_show_all(menu);
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(actions), menu);
  gtk_box_pack_start(GTK_BOX(column), actions, FALSE, FALSE, 0);
  GtkWidget* scroller = gtk_scrolled_window_new(NULL, NULL);
  atk_object_set_name(gtk_widget_get_accessible(scroller), "Page view");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(scroller, -1, 220);
  GtkWidget* page = page_part(ATK_ROLE_DOCUMENT_WEB, "Page");
  GtkWidget* alert = page_part(ATK_ROLE_ALERT, "Offline");
  gtk_box_pack_start(GTK_BOX(alert), gtk_button_new_with_label("Dismiss"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), alert, FALSE, FALSE, 0);
  GtkWidget* dialog = page_part(ATK_ROLE_DIALOG, "Cookies");
  gtk_widget_set_margin_end(dialog, 120);
  GtkWidget* accept = gtk_button_new_with_label("Accept");
  g_signal_connect(accept, "clicked", G_CALLBACK(on_accept), NULL);
  gtk_box_pack_start(GTK_BOX(dialog), hung_outside(accept, gtk_button_new_with_label("Later"), 0),
                     FALSE, FALSE, 0);
  g_email = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(g_email), "Email");
  gtk_box_pack_start(GTK_BOX(dialog), g_email, FALSE, FALSE, 0);
  g_files = named_list("Files");
  gtk_container_add(GTK_CONTAINER(g_files), named_row("Report"));
  gtk_container_add(GTK_CONTAINER(g_files), named_row("Budget"));
  gtk_box_pack_start(GTK_BOX(dialog), g_files, FALSE, FALSE, 0);
  GtkWidget* decline = gtk_button_new_with_label("Decline");
  gtk_widget_set_size_request(decline, -1, 200);
  gtk_box_pack_start(GTK_BOX(dialog),
                     hung_outside(decline, gtk_button_new_with_label("Preferences"), 1), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), dialog, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(scroller), page);
  gtk_box_pack_start(GTK_BOX(column), scroller, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  return window;
}

static void print_page(void) {
  GtkListBoxRow* chosen = gtk_list_box_get_selected_row(GTK_LIST_BOX(g_files));
  const char* file = chosen ? atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(chosen)))
                            : "";
  printf("page accepts=%d email=%s files=%s\n", g_accepts, gtk_entry_get_text(GTK_ENTRY(g_email)),
         file);
}

static Window g_stray = 0;

// Whether the window manager's client list holds `w`.
static int managed(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  int found = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                         1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL) {
    for (unsigned long i = 0; i < count; ++i)
      if (((Window*)data)[i] == w) found = 1;
    XFree(data);
  }
  return found;
}

// `focusable` 0: the window refuses the input focus (WM_HINTS input false, no WM_TAKE_FOCUS),
// so no window manager makes it the active window.
static void stray_window(int focusable) {
  Display* d = gdk_x11_get_default_xdisplay();
  g_stray = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 100, 200, 120, 0, 0, 0xffffff);
  XStoreName(d, g_stray, focusable ? "Drovik Stray" : "Drovik Unfocusable");
  if (!focusable) {
    XWMHints hints = {0};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d, g_stray, &hints);
  }
  long pid = getpid();
  XChangeProperty(d, g_stray, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, (unsigned char*)&pid, 1);
  XMapWindow(d, g_stray);
  XFlush(d);
  for (int i = 0; i < 500 && !managed(d, g_stray); ++i) g_usleep(10000);
}

static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line != NULL) g_strstrip(line);
  if (line == NULL || *line == '\0') {
    g_free(line);
    return G_SOURCE_CONTINUE;
  }
  if (strcmp(line, "arm") == 0) {
    g_timeout_add(300, enable_submit, NULL);
  } else if (strcmp(line, "swap") == 0) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_swap_box));
    int position = g_list_index(children, g_swap_first);
    gtk_box_reorder_child(GTK_BOX(g_swap_box), g_swap_first, position == 0 ? 1 : 0);
    g_list_free(children);
    answer("swap");
  } else if (strcmp(line, "dup") == 0) {
    // Same title, same place, same size: the window bridge cannot tell the two apart.
    gtk_widget_show_all(swap_window(640, 300));
    answer("dup");
  } else if (strcmp(line, "stray") == 0) {
    stray_window(1);
    answer("stray");
  } else if (strcmp(line, "unfocusable") == 0) {
    stray_window(0);
    answer("unfocusable");
  } else if (strcmp(line, "unstray") == 0) {
    Display* d = gdk_x11_get_default_xdisplay();
    if (g_stray) XDestroyWindow(d, g_stray);
    XFlush(d);
    for (int i = 0; i < 500 && g_stray && managed(d, g_stray); ++i) g_usleep(10000);
    g_stray = 0;
    answer("unstray");
  } else if (strcmp(line, "clear") == 0 && g_chat) {
    gtk_entry_set_text(GTK_ENTRY(g_composer), "");
    answer("clear");
  } else if (strcmp(line, "chat") == 0 && g_chat) {
    printf("chat sent=%d last=%s composer=%s\n", g_sent, g_last,
           gtk_entry_get_text(GTK_ENTRY(g_composer)));
    answer("chat");
  } else if (strcmp(line, "renew") == 0 && g_act) {
    GList* rows = gtk_container_get_children(GTK_CONTAINER(g_rows_list));
    for (GList* r = rows; r != NULL; r = r->next) gtk_widget_destroy(GTK_WIDGET(r->data));
    g_list_free(rows);
    add_rows(g_rows_list);
    gtk_widget_show_all(g_rows_list);
    answer("renew");
  } else if (strcmp(line, "controls") == 0 && g_controls) {
    print_controls();
    answer("controls");
  } else if (strncmp(line, "stepper ", 8) == 0 && g_controls) {
    if (sscanf(line + 8, "%lf %lf %lf", &g_step_value, &g_step_size, &g_step_max) == 3)
      stepper_show(g_stepper);
    answer(line);
  } else if (strcmp(line, "sheet") == 0 && g_controls && !g_sheet) {
    g_sheet = gtk_dialog_new_with_buttons("Drovik Sheet", GTK_WINDOW(g_controls_window),
                                          GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK, NULL);
    gtk_widget_show_all(g_sheet);
    answer("sheet");
  } else if (strcmp(line, "unsheet") == 0 && g_sheet) {
    gtk_widget_destroy(g_sheet);
    g_sheet = NULL;
    answer("unsheet");
  } else if (strcmp(line, "alert") == 0 && g_controls && !g_alert) {
    g_alert = gtk_message_dialog_new(GTK_WINDOW(g_controls_window), 0, GTK_MESSAGE_WARNING,
                                     GTK_BUTTONS_OK, "The disk is full");
    gtk_window_set_title(GTK_WINDOW(g_alert), "Drovik Alert");
    atk_object_set_name(gtk_widget_get_accessible(g_alert), "Drovik Alert");
    gtk_widget_show_all(g_alert);
    answer("alert");
  } else if (strcmp(line, "unalert") == 0 && g_alert) {
    gtk_widget_destroy(g_alert);
    g_alert = NULL;
    answer("unalert");
  } else if (strcmp(line, "palette") == 0 && g_controls && !g_palette) {
    g_palette = gtk_dialog_new_with_buttons("Drovik Palette", GTK_WINDOW(g_controls_window), 0,
                                            "Close", GTK_RESPONSE_CLOSE, NULL);
    gtk_window_move(GTK_WINDOW(g_palette), 420, 300);
    gtk_widget_show_all(g_palette);
    answer("palette");
  } else if (strcmp(line, "unpalette") == 0 && g_palette) {
    gtk_widget_destroy(g_palette);
    g_palette = NULL;
    answer("unpalette");
  } else if (strcmp(line, "panel") == 0 && g_controls && !g_panel) {
    g_panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_panel), "Drovik Panel");
    gtk_window_set_default_size(GTK_WINDOW(g_panel), 200, 100);
    gtk_window_move(GTK_WINDOW(g_panel), 600, 300);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    AtkObject* inner_a11y = gtk_widget_get_accessible(inner);
    atk_object_set_role(inner_a11y, ATK_ROLE_DIALOG);
    atk_object_set_name(inner_a11y, "Drovik Inner");
    gtk_box_pack_start(GTK_BOX(inner), gtk_button_new_with_label("Apply"), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(g_panel), inner);
    gtk_widget_show_all(g_panel);
    answer("panel");
  } else if (strcmp(line, "unpanel") == 0 && g_panel) {
    gtk_widget_destroy(g_panel);
    g_panel = NULL;
    answer("unpanel");
  } else if (strcmp(line, "page") == 0 && g_page) {
    print_page();
    answer("page");
  } else if (strcmp(line, "state") == 0 && g_act) {
    print_state();
    answer("state");
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  g_set_prgname("drovik-test-app");
  gtk_init(&argc, &argv);
  // No transitions and no blinking caret: what the tests read from the screen is what the
  // program last drew, not a frame of a fade between two states.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, "gtk-cursor-blink",
               FALSE, NULL);
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--rows") == 0) g_rows = atoi(argv[i + 1]);
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--act") == 0) g_act = 1;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--chat") == 0) g_chat = 1;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--page") == 0) g_page = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--controls") == 0) g_controls = 1;
    if (strcmp(argv[i], "--many") == 0) g_many = 1;
  }
  if (g_controls) {
    g_controls_window = controls_window();
    gtk_widget_show_all(g_controls_window);
    gtk_widget_show_all(blank_window());
    if (g_many) gtk_widget_show_all(many_window());
  } else if (g_chat) {
    gtk_widget_show_all(chat_window());
  } else if (g_page) {
    gtk_widget_show_all(page_window());
  } else {
    gtk_widget_show_all(list_window());
    gtk_widget_show_all(form_window());
    gtk_widget_show_all(swap_window(640, 300));
  }
  if (g_act) gtk_widget_show_all(act_window());
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
