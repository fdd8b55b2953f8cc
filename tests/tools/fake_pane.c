/* A stand-in for the terminal's embedded pane in the desktop app's tests: a GtkPlug into the
 * PARENT socket of "--embed PARENT TID KIND [SID]". It logs its arguments, its
 * VEXMOOR_EMBED_* variables and each _VEXMOOR_LOOK it receives, one JSON line each, to
 * $FAKE_PANE_LOG, and exits when it is asked to close (WM_DELETE_WINDOW). */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes one JSON line when it starts, then one for each size change, look message and close
   request, while a GTK main loop keeps a plain coloured area inside the parent window. main opens
   the log and writes the start line before it checks its arguments or opens the display, so a
   start that fails on either still leaves a record. The event handlers share g_out and g_tid,
   which main sets before it connects them. A close request ends the process inside closed();
   destroying the plug instead ends the main loop and returns through main. */
static FILE* g_out;
static long g_tid;

static void json_str(const char* s) {
  fputc('"', g_out);
  for (; s && *s; s++) {
    /* Without the unsigned cast a byte above 0x7f could be negative and wrongly match the test for
       control characters below. */
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') fprintf(g_out, "\\%c", c);
    else if (c < 0x20) fprintf(g_out, "\\u%04x", c);
    else fputc(c, g_out);
  }
  fputc('"', g_out);
}

/* Starts with a comma, so it must follow a member already written in an open object. An unset
   variable gives null and one set to nothing gives "", which keeps the two apart. */
static void log_env(const char* name) {
  const char* v = getenv(name);
  fprintf(g_out, ",");
  json_str(name);
  fprintf(g_out, ":");
  if (v) json_str(v);
  else fprintf(g_out, "null");
}

static void closed(void) {
  fprintf(g_out, "{\"tid\":%ld,\"closed\":true}\n", g_tid);
  fflush(g_out);
  exit(0);
}

static GdkFilterReturn on_event(GdkXEvent* xe, GdkEvent* e, gpointer data) {
  (void)e;
  (void)data;
  XEvent* x = (XEvent*)xe;
  /* Only format 32 lays the message out as longs, which is how data.l is read below. */
  if (x->type != ClientMessage || x->xclient.format != 32) return GDK_FILTER_CONTINUE;
  Display* d = x->xclient.display;
  if (x->xclient.message_type == XInternAtom(d, "_VEXMOOR_LOOK", False)) {
    fprintf(g_out, "{\"tid\":%ld,\"look\":%ld}\n", g_tid, x->xclient.data.l[0]);
    fflush(g_out);
    return GDK_FILTER_REMOVE;
  }
  if (x->xclient.message_type == XInternAtom(d, "WM_PROTOCOLS", False) &&
      (Atom)x->xclient.data.l[0] == XInternAtom(d, "WM_DELETE_WINDOW", False)) {
    closed();
  }
  return GDK_FILTER_CONTINUE;
}

/* GDK hands WM_DELETE_WINDOW to the plug as a delete event. */
static gboolean on_delete(GtkWidget* w, GdkEvent* e, gpointer data) {
  (void)w;
  (void)e;
  (void)data;
  closed();
  return TRUE;
}

static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  (void)data;
  cairo_set_source_rgb(cr, 0.1, 0.5, 0.3);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
  cairo_fill(cr);
  return TRUE;
}

static gboolean on_configure(GtkWidget* w, GdkEventConfigure* c, gpointer data) {
  (void)w;
  (void)data;
  fprintf(g_out, "{\"tid\":%ld,\"size\":[%d,%d]}\n", g_tid, c->width, c->height);
  fflush(g_out);
  /* FALSE lets GTK's own configure handling run as well. */
  return FALSE;
}

int main(int argc, char** argv) {
  const char* path = getenv("FAKE_PANE_LOG");
  g_out = path ? fopen(path, "a") : stderr;
  if (!g_out) return 2;
  /* The buffering mode has to be set before the first write to the stream. */
  setvbuf(g_out, NULL, _IOLBF, 0);
  /* Read ahead of the argument check because the start line carries it: "--embed 123 7 chat" gives
     7, and a missing TID gives 0. */
  g_tid = argc > 3 ? strtol(argv[3], NULL, 10) : 0;
  fprintf(g_out, "{\"tid\":%ld,\"argv\":[", g_tid);
  for (int i = 1; i < argc; i++) {
    if (i > 1) fputc(',', g_out);
    json_str(argv[i]);
  }
  fprintf(g_out, "]");
  log_env("VEXMOOR_EMBED_DARK");
  log_env("VEXMOOR_EMBED_DIR");
  log_env("VEXMOOR_CONFIG_DIR");
  log_env("VEXMOOR_URL");
  log_env("VEXMOOR_CREDENTIALS");
  fprintf(g_out, "}\n");
  fflush(g_out);
  if (argc < 3 || strcmp(argv[1], "--embed") != 0) return 2;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return 1;
  Window parent = (Window)strtoul(argv[2], NULL, 10);
  GtkWidget* plug = gtk_plug_new(parent);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), NULL);
  gtk_container_add(GTK_CONTAINER(plug), area);
  g_signal_connect(plug, "configure-event", G_CALLBACK(on_configure), NULL);
  g_signal_connect(plug, "delete-event", G_CALLBACK(on_delete), NULL);
  g_signal_connect(plug, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  /* A null window makes the filter see the events of all windows, before GDK translates them. */
  gdk_window_add_filter(NULL, on_event, NULL);
  gtk_widget_show_all(plug);
  gtk_main();
  return 0;
}
