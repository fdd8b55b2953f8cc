/* The floor for the desktop app's embedded panes: a bare GTK window whose GtkSocket takes
   the fake pane (argv[1], started as "--embed XID 1 vxm"). Times 50 rounds from the start of
   the pane's process to its socket shown at 400x300 once the plug is in, and prints each
   round's milliseconds, one a line. */
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <stdio.h>
#include <time.h>

static GtkWidget* g_fixed;
static GtkWidget* g_socket;
static GSubprocess* g_pane_proc;
static double g_t0;
static int g_round;
static const char* g_pane;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static gboolean next_round(gpointer data);

static void on_plug(GtkSocket* s, gpointer data) {
  (void)data;
  gtk_widget_show(GTK_WIDGET(s));
  printf("%.2f\n", now() - g_t0);
  fflush(stdout);
  g_subprocess_force_exit(g_pane_proc);
  g_object_unref(g_pane_proc);
  g_pane_proc = NULL;
  g_idle_add(next_round, NULL);
}

static gboolean next_round(gpointer data) {
  (void)data;
  if (g_socket) gtk_widget_destroy(g_socket);
  if (g_round++ == 50) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_socket = gtk_socket_new();
  gtk_widget_set_size_request(g_socket, 400, 300);
  g_signal_connect(g_socket, "plug-added", G_CALLBACK(on_plug), NULL);
  gtk_widget_set_no_show_all(g_socket, TRUE);
  gtk_fixed_put(GTK_FIXED(g_fixed), g_socket, 10, 10);
  gtk_widget_realize(g_socket);
  char xid[32];
  snprintf(xid, sizeof xid, "%lu", (unsigned long)GDK_WINDOW_XID(gtk_widget_get_window(g_socket)));
  const char* argv[] = {g_pane, "--embed", xid, "1", "vxm", NULL};
  g_t0 = now();
  g_pane_proc = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, NULL);
  if (!g_pane_proc) {
    fprintf(stderr, "cannot start %s\n", g_pane);
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: socket_floor FAKE_PANE\n");
    return 2;
  }
  g_pane = argv[1];
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1200, 800);
  g_fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w), g_fixed);
  gtk_widget_show_all(w);
  g_idle_add(next_round, NULL);
  gtk_main();
  return 0;
}
