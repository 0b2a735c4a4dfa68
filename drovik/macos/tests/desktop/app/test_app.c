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
//                  as a new row and empties it
//
// Commands: "arm", "swap", "dup" (a second window titled "Drovik Swap", placed over the first),
// "stray" (a plain X window of this process, "Drovik Stray", that the accessibility bus does
// not know: answered once the window manager lists it), "unfocusable" (the same window,
// titled "Drovik Unfocusable", refusing the input focus), "unstray" (closes either),
// "chat" (answers "chat sent=<n> last=<text> composer=<text>" before "chat done"), "clear"
// (empties the chat's composer), "renew" (the action window's rows made anew: other accessible
// objects of the same names),
// "state" (answers "state clicks=<n> name=<entry> size=<combo> level=<spin> bold=<0|1>
// saves=<n> expanded=<0|1> notes=<text> export=<n> code=<entry>" before "state done"), "quit". Each command is answered with its
// name and "done" on standard output once it has taken effect.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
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
  gtk_container_add(GTK_CONTAINER(row), gtk_label_new(text));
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
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--rows") == 0) g_rows = atoi(argv[i + 1]);
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--act") == 0) g_act = 1;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--chat") == 0) g_chat = 1;
  if (g_chat) {
    gtk_widget_show_all(chat_window());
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
