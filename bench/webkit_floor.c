/* The floor for the desktop app's start-up: GTK and WebKit alone showing the same local page.
   Prints "nav-done MS" when the first load finishes, then keeps running until killed. */
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>
static double t0;
static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
static void changed(WebKitWebView* v, WebKitLoadEvent e, gpointer u) {
  (void)v;
  (void)u;
  if (e == WEBKIT_LOAD_FINISHED) {
    printf("nav-done %.0f\n", now() - t0);
    fflush(stdout);
  }
}
int main(int argc, char** argv) {
  t0 = now();
  gtk_init(&argc, &argv);
  gchar* html = NULL;
  if (argc < 2 || !g_file_get_contents(argv[1], &html, NULL, NULL)) {
    fprintf(stderr, "usage: webkit_floor PAGE.html\n");
    return 2;
  }
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1200, 800);
  GtkWidget* v = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, NULL));
  g_signal_connect(v, "load-changed", G_CALLBACK(changed), NULL);
  gtk_container_add(GTK_CONTAINER(w), v);
  gtk_widget_show_all(w);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v), html, "about:blank");
  gtk_main();
  return 0;
}
