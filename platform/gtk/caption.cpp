// The caption band the app draws itself while the tab strip is on: its height, the resize
// gap above the strip, the three caption buttons and what a point in the band is. Pure
// geometry, in pixels at scale s.
#include "platgtk/plat.h"

int cf_round(double v) { return static_cast<int>(v + 0.5); }

int cf_gap(double s, int maximized) { return maximized ? 0 : cf_round(4 * s); }

cf_rect cf_buttons(int client_w, double s) { return {client_w - cf_round(138 * s), 0, client_w, cf_round(32 * s)}; }

int cf_band(int strip_h, double s, int maximized, int client_w) {
  int under = cf_gap(s, maximized) + cf_round(strip_h * s);
  int b = cf_buttons(client_w, s).bottom;
  return b > under ? b : under;
}

int cf_hit(int x, int y, int client_w, int strip_h, double s, int maximized) {
  int band = cf_band(strip_h, s, maximized, client_w);
  if (y >= band) return CF_CLIENT;
  // The buttons reach the window's top edge: the resize gap above them is theirs.
  cf_rect b = cf_buttons(client_w, s);
  if (x >= b.left && x < b.right && y >= 0) {
    int w = b.right - b.left;
    if (w < 2) w = 1;
    int third = (x - b.left) * 3 / w;
    return third == 0 ? CF_MIN : third == 1 ? CF_MAX : CF_CLOSE;
  }
  if (!maximized && y < cf_gap(s, maximized)) {
    int corner = cf_round(8 * s);
    if (x < corner) return CF_TOPLEFT;
    if (x >= client_w - corner) return CF_TOPRIGHT;
    return CF_TOP;
  }
  return CF_CAPTION;
}
