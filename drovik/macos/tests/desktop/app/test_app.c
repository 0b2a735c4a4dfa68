// The desktop tests' GTK 3 application: three windows with scripted scenes, driven by lines
// on standard input.
//
//   "Drovik List"  a Save button over a scrolled list of 2,000 named rows: 2,008 accessible
//                  elements in all ("--rows N": N rows instead)
//   "Drovik Form"  a password field, a check box, a Submit button that is insensitive until
//                  300 ms after the "arm" command, and a search field with a placeholder
//   "Drovik Swap"  two unnamed look-alike icon buttons; "swap" exchanges their places
//
// Commands: "arm", "swap", "dup" (a second window titled "Drovik Swap", placed over the first),
// "quit". Each command
// is answered with its name and "done" on standard output once it has taken effect.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_rows = 2000;

static GtkWidget* g_submit;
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
  gtk_widget_show_all(list_window());
  gtk_widget_show_all(form_window());
  gtk_widget_show_all(swap_window(640, 300));
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
