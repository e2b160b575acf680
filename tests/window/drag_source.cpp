// A window to drag from, for the window tests: a press on it followed by pointer
// motion (xdotool) starts a real X drag that offers the URI given as the only
// argument, as a URI list and as text. It reports on standard output:
//   "READY <x window id>" once shown, "DRAG BEGIN", then "DRAG END" after a drop
//   that a target took or "DRAG FAILED" when none did.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <string>

namespace {

std::string offered;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    const gchar* uris[] = {offered.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  } else {
    gtk_selection_data_set_text(data, offered.c_str(), -1);
  }
}

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { say("DRAG BEGIN"); }

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  say("DRAG FAILED");
  // No animation back to the source: the test reads the outcome at once.
  return TRUE;
}

void on_drag_end(GtkWidget*, GdkDragContext* context, gpointer) {
  if (gdk_drag_drop_succeeded(context)) say("DRAG END");
}

void on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  say("READY " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(widget))));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: drag_source URI\n");
    return 2;
  }
  offered = argv[1];

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);

  GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
      {const_cast<gchar*>("UTF8_STRING"), 0, 1},
  };
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, G_N_ELEMENTS(targets),
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
