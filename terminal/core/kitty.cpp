// Kitty graphics commands: direct transmission of RGB, RGBA or PNG data (optionally zlib
// compressed, optionally chunked), placement at the cursor, delete, writing into an image,
// the answers and the per-terminal memory budget.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "b64.h"
#include "screen_internal.h"
#include "term/gfx.h"
#include "term/term.h"

namespace {

// The transfer buffer starts at this capacity and doubles from there in kitty_b64.
constexpr uint64_t kChunkStart = 4096;

// These are the actions whose payload kitty_command decodes. For other actions the payload is
// ignored and m=1 does not open a chunked transfer.
bool is_transmit(char a) { return a == 't' || a == 'T' || a == 'q' || a == 'f'; }

// Compacts the array in place: `o` never runs ahead of `i`, so no entry is overwritten before it
// has been looked at. The survivors keep their order, and the capacity stays for later placements.
void remove_places_if(GfxState* g, auto pred) {
  int o = 0;
  for (int i = 0; i < g->nplaces; i++) {
    if (!pred(g->places[i])) g->places[o++] = g->places[i];
  }
  g->nplaces = o;
}

// The index holds only until the next kitty_drop_image, which moves the last image into the freed
// slot. Placements therefore refer to images by id and not by index.
int find_image(const GfxState* g, uint32_t id) {
  for (int i = 0; i < g->nimages; i++) {
    if (g->images[i].id == id) return i;
  }
  return -1;
}

bool referenced(const GfxState* g, uint32_t id) {
  for (int i = 0; i < g->nplaces; i++) {
    if (g->places[i].image == id) return true;
  }
  return false;
}

// Needs at least one image, which the loop in store_image checks. The id is read before the drop
// because the slot is refilled then, and the placements go first so that none is left naming a
// dropped image.
void evict_oldest(GfxState* g) {
  int old = 0;
  for (int i = 1; i < g->nimages; i++) {
    if (g->images[i].stamp < g->images[old].stamp) old = i;
  }
  uint32_t id = g->images[old].id;
  remove_places_if(g, [id](const GfxPlacement& p) { return p.image == id; });
  kitty_drop_image(g, old);
}

// Stores new pixels under the command's id; the pixels are taken over or freed.
const char* store_image(GfxState* g, const GfxCommand* cmd, int32_t w, int32_t h, uint8_t* px, uint32_t* id_out) {
  // A command without an id gets one made from the next stamp with the top bit set: with the stamp
  // at 0 the image becomes 0x80000001. Ids parsed from positive key values stay below that bit.
  uint32_t id = cmd->id ? static_cast<uint32_t>(cmd->id) : (static_cast<uint32_t>(g->stamp + 1) | 0x80000000u);
  int64_t size = static_cast<int64_t>(w) * h * 4;
  while (g->bytes + size > gfxLimits().g_gfx_budget && g->nimages > 0) evict_oldest(g);
  // The lookup has to follow the eviction, which reorders the images and may have dropped this
  // very id. When the id is still there its slot is reused, so existing placements go on to show
  // the new pixels.
  int idx = find_image(g, id);
  if (idx >= 0) {
    GfxImage& im = g->images[idx];
    g->bytes -= static_cast<int64_t>(im.width) * im.height * 4;
    free(im.pixels);
  } else {
    if (g->nimages == g->cap_images) {
      int nc = g->cap_images ? g->cap_images * 2 : 16;
      auto* ni = static_cast<GfxImage*>(realloc(g->images, sizeof(GfxImage) * static_cast<size_t>(nc)));
      if (!ni) {
        free(px);
        return "ENOMEM:out of memory";
      }
      g->images = ni;
      g->cap_images = nc;
    }
    idx = g->nimages++;
    g->images[idx].id = id;
  }
  GfxImage& im = g->images[idx];
  im.width = w;
  im.height = h;
  im.pixels = px;
  // The stamp only counts up between resets, so the lowest stamp marks the image that was stored
  // or written to longest ago.
  im.stamp = ++g->stamp;
  g->bytes += size;
  *id_out = id;
  return nullptr;
}

// Adds a placement, or moves an existing one, and returns a pointer into `places`. The pointer is
// good only until that array is compacted or reallocated, so kitty_command copies the entry. Null
// means the array could not grow.
GfxPlacement* place(GfxState* g, const GfxCommand* cmd, const GfxImage* im, int col, int64_t line, int screen) {
  // The cell size is raised to at least 1 because the next lines divide by it. The divisions round
  // up: with 8×16 cells an image of 16×40 pixels takes 2 columns and 3 rows.
  int cw = std::max(engineState().g_term_look.cell_w, 1), ch = std::max(engineState().g_term_look.cell_h, 1);
  int cols = cmd->cols > 0 ? cmd->cols : (im->width + cw - 1) / cw;
  int rows = cmd->rows > 0 ? cmd->rows : (im->height + ch - 1) / ch;
  GfxPlacement* p = nullptr;
  // A placement number other than 0 is unique within its image, so using it again moves the
  // existing entry. Number 0 adds a new entry each time.
  if (cmd->placement != 0) {
    for (int i = 0; i < g->nplaces; i++) {
      if (g->places[i].image == im->id && g->places[i].placement == static_cast<uint32_t>(cmd->placement)) {
        p = &g->places[i];
      }
    }
  }
  if (!p) {
    if (g->nplaces == g->cap_places) {
      int nc = g->cap_places ? g->cap_places * 2 : 32;
      auto* np = static_cast<GfxPlacement*>(realloc(g->places, sizeof(GfxPlacement) * static_cast<size_t>(nc)));
      if (!np) return nullptr;
      g->places = np;
      g->cap_places = nc;
    }
    p = &g->places[g->nplaces++];
  }
  p->image = im->id;
  p->placement = static_cast<uint32_t>(cmd->placement);
  p->line = line;
  p->col = col;
  p->cols = std::max(cols, 1);
  p->rows = std::max(rows, 1);
  p->z = cmd->z;
  p->screen = screen;
  // A source origin outside the image falls back to 0 instead of failing the command.
  p->src_x = cmd->x > 0 && cmd->x < im->width ? cmd->x : 0;
  p->src_y = cmd->y > 0 && cmd->y < im->height ? cmd->y : 0;
  p->src_w = cmd->src_w > 0 && static_cast<int64_t>(cmd->x) + cmd->src_w <= im->width ? cmd->src_w : 0;
  p->src_h = cmd->src_h > 0 && static_cast<int64_t>(cmd->y) + cmd->src_h <= im->height ? cmd->src_h : 0;
  return p;
}

// Moves the cursor below and after a placement. Moving down `rows` − 1 times runs as one
// scroll bounded by the region, and surplus moves only push blank lines into history (at
// most one ring's worth) and count `base_line` on, so a huge row count costs nothing extra.
void cursor_after(Term* t, int rows, int cols) {
  // The first row is the one the cursor is already on, so a placement of 3 rows moves it down by 2
  // and one of a single row not at all.
  int64_t k = static_cast<int64_t>(rows) - 1;
  while (k > 0 && t->cy != t->bottom && t->cy < t->rows - 1) {
    t->cy++;
    k--;
  }
  if (k > 0 && t->cy == t->bottom) {
    int height = t->bottom - t->top + 1;
    // One region height of scrolling already leaves the region blank. With 5 rows and 99999995
    // moves left, 5 are real scrolls and the other 99999990 are surplus.
    int first = static_cast<int>(std::min<int64_t>(k, height));
    scroll_up(t, t->top, t->bottom, first, 1);
    int64_t surplus = k - first;
    // Only a region that starts at the top of the main screen feeds the history, so surplus moves
    // elsewhere have no effect at all.
    if (surplus > 0 && t->top == 0 && !t->alt) {
      const Cell* blank = t->grid[0][0];  // the region is all fresh blank rows now
      int len = t->used[0][0];
      while (len > 0 && blank_looking(blank[len - 1])) len--;
      int64_t pushes = std::min<int64_t>(surplus, TERM_HIST);
      for (int64_t i = 0; i < pushes; i++) {
        hist_push(t, blank, len, 0);
        // A view that is scrolled back goes one line further back with each push, so it stays on
        // the same text until it reaches the end of the history.
        if (t->view > 0 && t->view < t->hist_count) t->view++;
      }
      t->base_line += surplus;
    }
  }
  // The column is added up in 64 bits because `cols` may come straight from the command. A cursor
  // that would leave the screen is held in the last column with wrap_next set, which keeps cx
  // below t->cols.
  int64_t x = static_cast<int64_t>(t->cx) + cols;
  if (x >= t->cols) {
    t->cx = t->cols - 1;
    t->wrap_next = 1;
  } else {
    t->cx = static_cast<int>(x);
  }
}

// Overwrites a rectangle of a stored image with new pixels, without blending. The image is looked
// up first, so an unknown id costs no decoding. Success is "OK" here, whereas store_image returns
// null for it.
const char* write_into(GfxState* g, const GfxCommand* cmd) {
  int idx = find_image(g, static_cast<uint32_t>(cmd->id));
  if (idx < 0) return "ENOENT:no such image";
  if (g->chunk_bad) return "EINVAL:bad data";
  int32_t w = 0, h = 0;
  uint8_t* px = nullptr;
  const char* err = nullptr;
  if (kitty_pixels(cmd, g->chunk, g->chunk_len, &w, &h, &px, &err) != 0) return err;
  GfxImage& im = g->images[idx];
  // The whole rectangle must fit before the first row is copied, so a refused write leaves the
  // image as it was. The sums are 64-bit so that large offsets cannot overflow.
  if (cmd->x < 0 || cmd->y < 0 || static_cast<int64_t>(cmd->x) + w > im.width ||
      static_cast<int64_t>(cmd->y) + h > im.height) {
    free(px);
    return "EINVAL:the rectangle is outside the image";
  }
  for (int y = 0; y < h; y++) {
    // The target offset counts whole image rows first: a pixel written at x=1, y=1 of a 2×2 image
    // starts at byte (1 × 2 + 1) × 4 = 12.
    memcpy(im.pixels + (static_cast<size_t>(cmd->y + y) * im.width + cmd->x) * 4, px + static_cast<size_t>(y) * w * 4,
           static_cast<size_t>(w) * 4);
  }
  free(px);
  // Writing counts as use, so the image becomes the newest one for eviction.
  im.stamp = ++g->stamp;
  return "OK";
}

// The lower-case targets remove placements and keep the pixels; the upper-case ones free images as
// well. Other targets are ignored.
void delete_cmd(GfxState* g, const GfxCommand* cmd, int screen) {
  uint32_t id = static_cast<uint32_t>(cmd->id);
  uint32_t pid = static_cast<uint32_t>(cmd->placement);
  switch (cmd->target) {
    case 'a':
    case 'A':
      remove_places_if(g, [screen](const GfxPlacement& p) { return p.screen == screen; });
      if (cmd->target == 'A') {
        // Runs from the end because kitty_drop_image fills slot i with the last image, which has
        // already been checked by then. Images still placed on the other screen are kept; those
        // never placed are dropped too.
        for (int i = g->nimages - 1; i >= 0; i--) {
          if (!referenced(g, g->images[i].id)) kitty_drop_image(g, i);
        }
      }
      break;
    case 'i':
    case 'I': {
      // Placement number 0 stands for every placement of the image.
      remove_places_if(g,
                       [id, pid](const GfxPlacement& p) { return p.image == id && (pid == 0 || p.placement == pid); });
      if (cmd->target == 'I') {
        int idx = find_image(g, id);
        if (idx >= 0) kitty_drop_image(g, idx);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// Parses "k=v,k=v" into a command. Keys not given keep the defaults set here, which are 0 for the
// rest. Malformed items and unknown keys are skipped without an error, and a repeated key takes
// its last value.
void kitty_keys(const char* keys, size_t len, GfxCommand* cmd) {
  memset(cmd, 0, sizeof *cmd);
  cmd->action = 't';
  cmd->medium = 'd';
  cmd->target = 'a';
  cmd->format = 32;
  std::string_view s(keys, len);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (item.size() < 2 || item[1] != '=') continue;
    char k = item[0];
    std::string_view v = item.substr(2);
    if (k == 'a' || k == 't' || k == 'o' || k == 'd') {
      char c = v.empty() ? 0 : v[0];
      if (k == 'a') cmd->action = c;
      if (k == 't') cmd->medium = c;
      if (k == 'o') cmd->compression = c;
      if (k == 'd') cmd->target = c;
      continue;
    }
    bool neg = !v.empty() && v[0] == '-';
    int64_t n = 0;
    for (size_t i = neg ? 1 : 0; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
      // Digits stop counting once n has nine of them, so the largest value is 999999999 and fits
      // in 32 bits with either sign. The first character that is not a digit ends the number:
      // "12ab" gives 12, and no digits give 0.
      if (n < 100000000) n = n * 10 + (v[i] - '0');
    }
    int32_t val = static_cast<int32_t>(neg ? -n : n);
    switch (k) {
      case 'f': cmd->format = val; break;
      case 'm': cmd->more = val; break;
      case 'q': cmd->quiet = val; break;
      case 'C': cmd->no_move = val; break;
      case 'i': cmd->id = val; break;
      case 'p': cmd->placement = val; break;
      case 'c': cmd->cols = val; break;
      case 'r': cmd->rows = val; break;
      case 's': cmd->width = val; break;
      case 'v': cmd->height = val; break;
      case 'x': cmd->x = val; break;
      case 'y': cmd->y = val; break;
      case 'z': cmd->z = val; break;
      case 'w': cmd->src_w = val; break;
      case 'h': cmd->src_h = val; break;
      default: break;
    }
  }
}

// Appends the decoded text to a growing buffer. Returns 0, −1 for a character outside the
// alphabet, or −2 when the result would be too large or memory runs out; the bytes collected so
// far stay in place on failure. Each call decodes its own text, so a group of four characters must
// not be split between chunks.
int kitty_b64(const char* text, size_t len, uint8_t** buf, uint64_t* buf_len, uint64_t* buf_cap) {
  std::string clean;
  clean.reserve(len);
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n' || c == '=') continue;
    if (!b64_alpha(c)) return -1;
    clean += static_cast<char>(c);
  }
  std::string bytes = b64_clean(clean);
  uint64_t need = *buf_len + bytes.size();
  if (need > static_cast<uint64_t>(GFX_PAYLOAD_MAX)) return -2;
  if (need > *buf_cap || !*buf) {
    // Doubling keeps the copying low over many chunks: 10000 bytes get a capacity of 16384.
    // Clamping to the maximum still leaves room, because `need` was checked against it above.
    uint64_t nc = *buf_cap ? *buf_cap : kChunkStart;
    while (nc < need) nc *= 2;
    nc = std::min<uint64_t>(nc, GFX_PAYLOAD_MAX);
    auto* nb = static_cast<uint8_t*>(realloc(*buf, nc));
    // A failed realloc leaves the old block alive, so the caller's pointer and capacity are
    // changed only after success.
    if (!nb) return -2;
    *buf = nb;
    *buf_cap = nc;
  }
  if (!bytes.empty()) memcpy(*buf + *buf_len, bytes.data(), bytes.size());
  *buf_len = need;
  return 0;
}

// Turns a payload into RGBA with 8 bits per channel. On 0 the caller owns `*pixels` and must free
// it; on 1 `*error` holds the text for the answer.
int kitty_pixels(const GfxCommand* cmd, const uint8_t* data, size_t len, int32_t* width, int32_t* height,
                 uint8_t** pixels, const char** error) {
  *pixels = nullptr;
  const bool raw = cmd->format == 24 || cmd->format == 32;
  if (cmd->format != 24 && cmd->format != 32 && cmd->format != 100) {
    *error = "EINVAL:unknown format";
    return 1;
  }
  if (cmd->compression != 0 && cmd->compression != 'z') {
    *error = "EINVAL:unknown compression";
    return 1;
  }
  const int64_t s = cmd->width, v = cmd->height;
  if (raw) {
    // The size is checked before anything is inflated or allocated.
    if (s < 1 || s > GFX_SIDE_MAX || v < 1 || v > GFX_SIDE_MAX) {
      *error = "EINVAL:bad size";
      return 1;
    }
    if (s * v * 4 > gfx_image_limit()) {
      *error = "ENOMEM:out of memory";
      return 1;
    }
  }
  uint8_t* inflated = nullptr;
  if (cmd->compression == 'z') {
    // For raw data the output may be one byte longer than the RGBA size, even for RGB: a 2×2 image
    // has a limit of 17 bytes. A PNG does not need the size keys, so only the general payload
    // maximum bounds it.
    uint64_t limit = cmd->format == 100 ? static_cast<uint64_t>(GFX_PAYLOAD_MAX)
                                        : static_cast<uint64_t>(s) * static_cast<uint64_t>(v) * 4 + 1;
    size_t out_len = 0;
    if (rpng_inflate(data, len, &inflated, &out_len, limit) != 0) {
      *error = "EINVAL:bad zlib data";
      return 1;
    }
    data = inflated;
    len = out_len;
  }
  int rc = 0;
  if (raw) {
    const int bpp = cmd->format == 24 ? 3 : 4;
    const uint64_t npix = static_cast<uint64_t>(s * v);
    // Only a shortage is an error; bytes beyond the last pixel are ignored. A 2×1 image needs 6
    // bytes as RGB and 8 as RGBA.
    if (len < npix * bpp) {
      *error = "ENODATA:too little data";
      rc = 1;
    } else {
      uint8_t* px;
      if (bpp == 4 && inflated) {
        // The inflated buffer already holds the pixels: take it over instead of copying.
        px = inflated;
        // Clearing the pointer hands over ownership; otherwise the free at the end would release
        // the pixels just returned.
        inflated = nullptr;
      } else {
        px = static_cast<uint8_t*>(malloc(npix * 4));
      }
      if (!px) {
        *error = "ENOMEM:out of memory";
        rc = 1;
      } else {
        if (bpp == 4) {
          if (px != data) memcpy(px, data, npix * 4);
        } else {
          // RGB gains an opaque alpha byte: 00 00 00 ff ff ff becomes 00 00 00 ff ff ff ff ff.
          for (uint64_t i = 0; i < npix; i++) {
            px[i * 4] = data[i * 3];
            px[i * 4 + 1] = data[i * 3 + 1];
            px[i * 4 + 2] = data[i * 3 + 2];
            px[i * 4 + 3] = 255;
          }
        }
        *width = static_cast<int32_t>(s);
        *height = static_cast<int32_t>(v);
        *pixels = px;
      }
    }
  } else {
    int r = rpng_decode(data, len, width, height, pixels);
    if (r == -2) {
      *error = "ENOMEM:out of memory";
      rc = 1;
    } else if (r != 0) {
      *error = "EBADPNG:cannot decode the PNG";
      rc = 1;
    }
  }
  free(inflated);
  return rc;
}

// Leaves `out` empty when no answer is due: without an id, with q=2 or more, or for "OK" with q=1.
// An id made up by store_image is not reported, since the command still holds 0.
void kitty_reply(const GfxCommand* cmd, char* out, size_t cap, const char* message) {
  out[0] = 0;
  if (cmd->id == 0 || cmd->quiet >= 2) return;
  if (cmd->quiet == 1 && strcmp(message, "OK") == 0) return;
  snprintf(out, cap, "\033_Gi=%u;%s\033\\", static_cast<unsigned>(cmd->id), message);
}

void kitty_drop_image(GfxState* g, int index) {
  if (index < 0 || index >= g->nimages) return;
  GfxImage& im = g->images[index];
  g->bytes -= static_cast<int64_t>(im.width) * im.height * 4;
  free(im.pixels);
  // The last image fills the gap, so removal is cheap but changes the order and the indices.
  // Placements are left alone here; the callers deal with them.
  g->images[index] = g->images[g->nimages - 1];
  g->nimages--;
}

void kitty_clear_screen(GfxState* g, int screen, int64_t first, int rows) {
  int64_t last = first + rows - 1;
  remove_places_if(
      g, [&](const GfxPlacement& p) { return p.screen == screen && p.line <= last && p.line + p.rows - 1 >= first; });
}

void kitty_reset(GfxState* g) {
  for (int i = 0; i < g->nimages; i++) free(g->images[i].pixels);
  free(g->images);
  free(g->places);
  free(g->chunk);
  // All zero is the valid empty state: null arrays with no capacity are allocated on next use, and
  // a chunked transfer in progress is forgotten.
  memset(g, 0, sizeof *g);
}

// Skips the first byte of `apc`, so `len` must be at least 1. The text up to the first semicolon
// holds the keys and the rest is the payload; without a semicolon everything is keys.
void kitty_command(Term* t, const char* apc, size_t len) {
  GfxState* g = &t->gfx;
  std::string_view s(apc + 1, len - 1);
  size_t semi = s.find(';');
  std::string_view keys = s.substr(0, semi);
  std::string_view payload = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  GfxCommand cmd;
  if (g->chunking) {
    // The first chunk's keys govern; whether more follow is this chunk's own m.
    GfxCommand own;
    // While a transfer is open each command counts as its next chunk, and only its m is used,
    // whatever other keys it has.
    kitty_keys(keys.data(), keys.size(), &own);
    kitty_keys(g->chunk_keys, strlen(g->chunk_keys), &cmd);
    // After one bad chunk the others are still consumed but no longer decoded, so the sender gets
    // one error after the last chunk and not one for each.
    if (!g->chunk_bad && kitty_b64(payload.data(), payload.size(), &g->chunk, &g->chunk_len, &g->chunk_cap) != 0) {
      g->chunk_bad = 1;
    }
    if (own.more == 1) return;
    g->chunking = 0;
  } else {
    kitty_keys(keys.data(), keys.size(), &cmd);
    // Only the length is reset; the buffer and its capacity are reused by the next transfer.
    g->chunk_len = 0;
    g->chunk_bad = 0;
    if (is_transmit(cmd.action)) {
      if (kitty_b64(payload.data(), payload.size(), &g->chunk, &g->chunk_len, &g->chunk_cap) != 0) g->chunk_bad = 1;
      if (cmd.more == 1) {
        g->chunking = 1;
        copy_text(g->chunk_keys, sizeof g->chunk_keys, keys.data(), keys.size());
        return;
      }
    }
  }
  const char* msg = nullptr;
  GfxPlacement placed{};
  bool did_place = false;
  switch (cmd.action) {
    case 't':
    case 'T':
    case 'q': {
      if (cmd.medium != 'd') {
        msg = "EINVAL:only t=d (direct) is supported";
        break;
      }
      if (g->chunk_bad) {
        msg = "EINVAL:bad base64 or too large";
        break;
      }
      int32_t w = 0, h = 0;
      uint8_t* px = nullptr;
      if (kitty_pixels(&cmd, g->chunk, g->chunk_len, &w, &h, &px, &msg) != 0) break;
      // A query goes through the full decoding and then discards the pixels, so nothing is stored
      // and no image is evicted for it.
      if (cmd.action == 'q') {
        free(px);
        msg = "OK";
        break;
      }
      uint32_t id = 0;
      msg = store_image(g, &cmd, w, h, px, &id);
      if (msg) break;
      msg = "OK";
      if (cmd.action == 'T') {
        int idx = find_image(g, id);
        // The line is base_line plus the cursor row, a number that stays with the text when the
        // screen scrolls.
        GfxPlacement* p = place(g, &cmd, &g->images[idx], t->cx, t->base_line + t->cy, t->alt);
        if (p) {
          placed = *p;
          did_place = true;
        }
      }
      break;
    }
    case 'p': {
      int idx = find_image(g, static_cast<uint32_t>(cmd.id));
      if (idx < 0) {
        msg = "ENOENT:no such image";
        break;
      }
      GfxPlacement* p = place(g, &cmd, &g->images[idx], t->cx, t->base_line + t->cy, t->alt);
      if (p) {
        placed = *p;
        did_place = true;
      }
      msg = "OK";
      break;
    }
    case 'f': msg = write_into(g, &cmd); break;
    // A delete sets no message and so gets no answer.
    case 'd': delete_cmd(g, &cmd, t->alt); break;
    default: msg = "EINVAL:unsupported action"; break;
  }
  if (msg) {
    char answer[128];
    kitty_reply(&cmd, answer, sizeof answer, msg);
    if (answer[0]) term_reply(t, answer);
  }
  // The cursor moves last and works from the copy, because scrolling may change the placements.
  if (did_place && cmd.no_move != 1) cursor_after(t, placed.rows, placed.cols);
}
