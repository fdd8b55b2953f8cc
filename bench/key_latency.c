/* Key press to changed pixels, measured from outside the terminal: the X server is told of a
   key press (XTest) and the window's image is read until it differs from the image before
   the press. The image is read again each time the server reports drawing in the window
   (XDamage), so the reads never crowd out the terminal's own drawing on a single-threaded
   server. The same for every terminal, so the figures compare. After each key the screen is
   left idle for a while, so each key is a first key after a quiet spell. The image comes
   from the screen (the root window) where the window lies, which reads as well for windows
   whose own image cannot be read.
   Usage: key_latency WINDOW KEYS [IDLE_MS]   (WINDOW as a decimal or 0x id)
   Prints one line per key (milliseconds), then "median M p90 P over N keys". */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
  nanosleep(&ts, NULL);
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static Window g_root;
static int g_x, g_y;

static XImage* grab(Display* d, Window w, int width, int height) {
  (void)w;
  return XGetImage(d, g_root, g_x, g_y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
}

static int same(const XImage* a, const XImage* b) {
  size_t n = (size_t)a->bytes_per_line * (size_t)a->height;
  return memcmp(a->data, b->data, n) == 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: key_latency WINDOW KEYS [IDLE_MS]\n");
    return 2;
  }
  Window w = (Window)strtoul(argv[1], NULL, 0);
  int keys = atoi(argv[2]);
  double idle = argc > 3 ? atof(argv[3]) : 300;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "key_latency: no display\n");
    return 1;
  }
  XWindowAttributes at;
  if (!XGetWindowAttributes(d, w, &at)) return 1;
  g_root = DefaultRootWindow(d);
  Window child;
  XTranslateCoordinates(d, w, g_root, 0, 0, &g_x, &g_y, &child);
  // Only what lies on the screen can be read.
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  if (g_x < 0) at.width += g_x, g_x = 0;
  if (g_y < 0) at.height += g_y, g_y = 0;
  if (g_x + at.width > sw) at.width = sw - g_x;
  if (g_y + at.height > sh) at.height = sh - g_y;
  int dev, derr;
  if (!XDamageQueryExtension(d, &dev, &derr)) {
    fprintf(stderr, "key_latency: no XDamage\n");
    return 1;
  }
  Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
  KeyCode code = XKeysymToKeycode(d, XK_a);
  double* got = calloc((size_t)keys, sizeof *got);
  int n = 0;
  for (int k = 0; k < keys; k++) {
    sleep_ms(idle);
    XDamageSubtract(d, damage, None, None);
    XSync(d, False);
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    XImage* before = grab(d, w, at.width, at.height);
    if (!before) return 1;
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    double t0 = now_ms(), t = t0;
    int changed = 0;
    double last_read = t0;
    while (t - t0 < 2000) {
      // The image is read when the server tells of drawing in the window, and every 5 ms in
      // case some drawing goes untold; the time is the start of the read that saw the change.
      int damaged = 0;
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == dev + XDamageNotify) damaged = 1;
      }
      if (!damaged && now_ms() - last_read < 5) {
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 1);
        continue;
      }
      XDamageSubtract(d, damage, None, None);
      t = last_read = now_ms();
      XImage* img = grab(d, w, at.width, at.height);
      if (!img) break;
      changed = !same(before, img);
      XDestroyImage(img);
      if (changed) break;
    }
    XDestroyImage(before);
    if (!changed) {
      printf("- (no change within 2 s)\n");
      continue;
    }
    got[n++] = t - t0;
    printf("%.2f\n", t - t0);
  }
  if (n == 0) return 1;
  qsort(got, (size_t)n, sizeof *got, cmp);
  printf("median %.2f p90 %.2f over %d keys\n", got[n / 2], got[(n * 9) / 10 < n ? (n * 9) / 10 : n - 1], n);
  XCloseDisplay(d);
  return 0;
}
