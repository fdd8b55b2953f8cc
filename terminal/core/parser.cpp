// The escape-sequence parser: UTF-8 decoding, C0 controls, escape sequences and the
// collection of CSI, OSC and APC strings, with fast paths for plain text.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "screen_internal.h"
#include "term/term.h"

namespace {

// Values of Term::state. The state is kept between calls, so a sequence may be split at any byte.
// kOscEsc and kStringEsc mean that an ESC was seen inside the string and the next byte decides
// what it was.
enum : int32_t {
  kGround = 0,
  kEscape = 1,
  kEscInter = 2,
  kCsi = 3,
  kOsc = 4,
  kOscEsc = 5,
  kString = 6,
  kStringEsc = 7,
};

// With the NUL added, both limits are exact steps of the growth: 1024 times 4 six times is
// 4194304, and 4096 doubled twelve times is 16777216.
constexpr uint32_t kOscLimit = 4194303;  // bytes of one OSC string
constexpr uint32_t kOscStart = 1024;
constexpr uint32_t kApcLimit = 16777215;  // bytes of one APC string
constexpr uint32_t kApcStart = 4096;

// Makes room for `extra` more bytes plus a NUL; false when the limit or memory says no.
bool grow(char** buf, uint32_t* cap, uint32_t len, uint32_t extra, uint32_t start, uint32_t factor, uint32_t limit) {
  // Added in 64 bits so that the sum cannot wrap before the limit is tested.
  uint64_t need = static_cast<uint64_t>(len) + extra;
  if (need > limit) return false;
  if (need + 1 <= *cap) return true;
  // An empty buffer begins at the start size: 3000 bytes of OSC need 3001, so 1024 grows to 4096.
  uint64_t c = *cap ? *cap : start;
  while (c < need + 1) c *= factor;
  c = std::min<uint64_t>(c, static_cast<uint64_t>(limit) + 1);
  // If realloc fails, the old buffer is still valid and *buf still owns it.
  char* nb = static_cast<char*>(realloc(*buf, c));
  if (!nb) return false;
  *buf = nb;
  *cap = static_cast<uint32_t>(c);
  return true;
}

void osc_append(Term* t, const uint8_t* p, uint32_t n) {
  if (t->osc_over) return;
  if (!grow(&t->osc, &t->osc_cap, t->osc_len, n, kOscStart, 4, kOscLimit)) {
    // The flag stays set until the next string begins. Further bytes are dropped and the dispatch
    // is skipped, so a handler never gets a shortened string.
    t->osc_over = 1;
    return;
  }
  if (n) memcpy(t->osc + t->osc_len, p, n);
  t->osc_len += n;
}

void apc_append(Term* t, const uint8_t* p, uint32_t n) {
  // Only APC strings, introduced by '_', are stored; the other kinds are read to their end and
  // dropped.
  if (t->string_kind != '_' || t->apc_over) return;
  if (!grow(&t->apc, &t->apc_cap, t->apc_len, n, kApcStart, 2, kApcLimit)) {
    t->apc_over = 1;
    return;
  }
  if (n) memcpy(t->apc + t->apc_len, p, n);
  t->apc_len += n;
}

// The DEC alignment pattern: fills the current screen with 'E', removes the scroll margins and
// homes the cursor.
void decaln(Term* t) {
  const int s = t->alt;
  for (int y = 0; y < t->rows; y++) {
    Cell* r = t->grid[s][y];
    std::fill(r, r + t->cols, Cell{'E', 0, 0, 0, 0, 0});
    t->used[s][y] = static_cast<uint16_t>(t->cols);
    t->wrapped[s][y] = 0;
  }
  t->top = 0;
  t->bottom = t->rows - 1;
  t->cx = 0;
  t->cy = 0;
  t->wrap_next = 0;
}

void escape(Term* t, uint8_t b) {
  // Control characters act at once in the middle of a sequence. The state stays kEscape unless
  // control() changes it, so the sequence goes on afterwards.
  if (b < 0x20) {
    control(t, b);
    return;
  }
  // A control sequence decides about last_cp itself (REP follows its character).
  if (b != '[') t->last_cp = 0;
  // Set before the switch, so that cases which begin a longer sequence can overwrite it.
  t->state = kGround;
  switch (b) {
    case '7': save_cursor(t); break;
    case '8': restore_cursor(t); break;
    case 'D':
      term_linefeed(t);
      t->wrap_next = 0;
      break;
    case 'E':
      term_linefeed(t);
      t->wrap_next = 0;
      t->cx = 0;
      break;
    case 'H': t->tabstops[t->cx] = 1; break;
    case 'M':
      term_reverse_index(t);
      t->wrap_next = 0;
      break;
    case 'P':
    case 'X':
    case '^':
    case '_':
      t->state = kString;
      t->string_kind = b;
      t->apc_len = 0;
      t->apc_over = 0;
      break;
    case 'Z': term_reply(t, "\033[?62;22c"); break;
    case '[':
      t->state = kCsi;
      // Everything a previous CSI sequence left must be cleared here, because csi_byte adds to
      // these fields.
      memset(t->params, 0, sizeof t->params);
      t->nparams = 0;
      t->priv = 0;
      t->inter = 0;
      t->sub_mask = 0;
      t->csi_bad = 0;
      break;
    case ']':
      t->state = kOsc;
      t->osc_len = 0;
      t->osc_over = 0;
      break;
    case 'c': term_full_reset(t); break;
    default:
      if (b >= 0x20 && b <= 0x2F) {
        // Bytes from 0x20 to 0x2F announce one more byte, which esc_final handles.
        t->state = kEscInter;
        t->esc_inter = b;
      }
      break;
  }
}

void esc_final(Term* t, uint8_t b) {
  t->state = kGround;
  t->last_cp = 0;
  switch (t->esc_inter) {
    // '0' selects the line-drawing set; any other final byte turns it off.
    case '(': t->g0_line = b == '0'; break;
    case ')': t->g1_line = b == '0'; break;
    case '#':
      if (b == '8') decaln(t);
      break;
    default: break;
  }
}

// While a sequence is being collected, nparams is the index of the current parameter; the final
// byte turns it into a count. A sequence without digits therefore has one parameter, 0.
void csi_byte(Term* t, uint8_t b) {
  if (b >= '0' && b <= '9') {
    int32_t& p = t->params[t->nparams];
    // The test keeps a parameter at 999999 or below, however many digits arrive.
    if (p <= 99999) p = p * 10 + (b - '0');
  } else if (b == ';' || b == ':') {
    // Separators past the last slot are ignored, which keeps the index inside params.
    if (t->nparams < TERM_PARAMS - 1) {
      t->nparams++;
      t->params[t->nparams] = 0;
      // A bit marks a parameter that was joined to the one before by a colon: "4:3" sets bit 1.
      if (b == ':') t->sub_mask |= 1u << t->nparams;
    }
  } else if (b >= '<' && b <= '?') {
    t->priv = b;
  } else if (b >= 0x20 && b <= 0x2F) {
    t->inter = b;
  } else if (b < 0x20) {
    control(t, b);
  } else if (b == 0x7F) {
    // ignored
  } else if (b >= 0x80) {
    // The sequence is still read to its final byte, so its remains do not show up as text, but it
    // is not dispatched.
    t->csi_bad = 1;
  } else {
    t->nparams++;
    t->state = kGround;
    if (!t->csi_bad) csi_dispatch(t, b);
  }
}

// Handles one byte of text, keeping an unfinished UTF-8 character in u8_left, u8_cp and u8_min so
// that it can continue in the next call.
void ground(Term* t, uint8_t b) {
  if (t->u8_left) {
    if (b >= 0x80 && b <= 0xBF) {
      t->u8_cp = t->u8_cp << 6 | (b & 0x3F);
      if (--t->u8_left == 0) {
        uint32_t cp = t->u8_cp;
        // u8_min catches overlong forms: C0 80 decodes to 0, below its minimum of 0x80, and shows
        // as U+FFFD.
        if (cp < t->u8_min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        term_put(t, cp);
      }
      return;
    }
    // A broken character prints one U+FFFD, and the byte that broke it is then handled afresh: E2
    // 41 gives U+FFFD and 'A'.
    t->u8_left = 0;
    term_put(t, 0xFFFD);
  }
  if (b < 0x20 || b == 0x7F) {
    control(t, b);
  } else if (b < 0x7F) {
    term_put(t, b);
  } else if (b >= 0xC0 && b <= 0xDF) {
    t->u8_left = 1;
    t->u8_cp = b & 0x1F;
    t->u8_min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    t->u8_left = 2;
    t->u8_cp = b & 0x0F;
    t->u8_min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF7) {
    t->u8_left = 3;
    t->u8_cp = b & 0x07;
    t->u8_min = 0x10000;
  } else {
    term_put(t, 0xFFFD);
  }
}

// Decodes one well-formed multi-byte character at p (lead 0xC2..0xF4) that lies wholly
// before end; 0 when it does not (the general path then decides).
size_t decode_fast(const uint8_t* p, const uint8_t* end, uint32_t* out) {
  uint8_t b = *p;
  size_t avail = static_cast<size_t>(end - p);
  if (b <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    uint32_t cp = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    // Leaves overlong forms and the C1 range 0x80 to 0x9F to the general path.
    if (cp < 0xA0) return 0;
    *out = cp;
    return 2;
  }
  if (b <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    uint32_t cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return 3;
  }
  if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
  uint32_t cp = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  *out = cp;
  return 4;
}

// Plain text in the ground state: stores cells directly while nothing special can happen
// (no pending wrap, no insert mode, ASCII G0 in use, not at the right edge, no wide cells
// underneath). Returns the bytes consumed; 0 leaves the byte to the general path.
size_t fast_text(Term* t, const uint8_t* p, const uint8_t* end) {
  const uint8_t* start = p;
  const int s = t->alt;
  Cell* row = t->grid[s][t->cy];
  int x = t->cx;
  const int last = t->cols - 1;
  Cell pen = t->pen;
  // The pen is the template for each cell, so the wide marks are set only on the cells of a wide
  // character.
  pen.wide = 0;
  const bool ascii_ok = !t->shift_g1 && !t->g0_line;
  uint32_t lastcp = t->last_cp;
  while (p < end && x < last) {
    uint8_t b = *p;
    if (b >= 0x20 && b < 0x7F) {
      // The line-drawing set changes only ASCII, so multi-byte characters may still be stored
      // while it is in use.
      if (!ascii_ok || row[x].wide != 0) break;
      row[x] = pen;
      row[x].cp = b;
      lastcp = b;
      x++;
      p++;
      continue;
    }
    if (b < 0xC2 || b > 0xF4) break;
    uint32_t cp;
    size_t n = decode_fast(p, end, &cp);
    if (n == 0) break;
    int w = cp_width(cp);
    // Zero-width characters do not get a cell of their own. With 80 columns, a wide character at
    // 77 ends at 78 and is stored; at 78 it would touch the last column.
    if (w == 0 || x + w >= t->cols) break;
    // Overwriting half of a wide character also affects its other half, which this loop does not
    // handle.
    if (row[x].wide != 0 || (w == 2 && row[x + 1].wide != 0)) break;
    row[x] = pen;
    row[x].cp = cp;
    if (w == 2) {
      row[x].wide = WIDE_LEFT;
      row[x + 1] = pen;
      row[x + 1].cp = 0;
      row[x + 1].wide = WIDE_RIGHT;
    }
    lastcp = cp;
    x += w;
    p += n;
  }
  // The loop works on local copies, so the cursor, last_cp and the used width must be written back
  // here.
  if (p != start) {
    t->cx = x;
    t->last_cp = lastcp;
    uint16_t& used = t->used[s][t->cy];
    if (used < x) used = static_cast<uint16_t>(x);
  }
  return static_cast<size_t>(p - start);
}

}  // namespace

void control(Term* t, int byte) {
  // An ESC may start the REP sequence that needs last_cp, so it alone leaves it in place.
  if (byte != 0x1B) t->last_cp = 0;
  switch (byte) {
    case 0x07: t->bell = 1; break;
    case 0x08:
      t->wrap_next = 0;
      if (t->cx > 0) t->cx--;
      break;
    case 0x09: tab_forward(t, 1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      if (t->lnm) t->cx = 0;
      term_linefeed(t);
      t->wrap_next = 0;
      break;
    case 0x0D:
      t->cx = 0;
      t->wrap_next = 0;
      break;
    case 0x0E: t->shift_g1 = 1; break;
    case 0x0F: t->shift_g1 = 0; break;
    // CAN and SUB abandon the sequence in progress.
    case 0x18:
    case 0x1A: t->state = kGround; break;
    case 0x1B: t->state = kEscape; break;
    default: break;
  }
}

void term_reply(Term* t, const char* data, size_t len) {
  if (len == 0) return;
  // Once a prompt has been marked, sending a line end counts as having run a command.
  if (t->nmarks > 0 && (memchr(data, '\r', len) || memchr(data, '\n', len))) t->cmd_seen = 1;
  // With this flag set the reply goes to a fixed buffer instead of the sink. It replaces the
  // previous one and is cut to fit.
  if (engineState().g_term_reply_backend) {
    size_t n = std::min<size_t>(len, sizeof engineState().g_unit_reply - 1);
    memcpy(engineState().g_unit_reply, data, n);
    engineState().g_unit_reply[n] = 0;
    return;
  }
  if (t->reply_sink) t->reply_sink(t->reply_ctx, data, len);
}

void term_reply(Term* t, const char* text) { term_reply(t, text, strlen(text)); }

void term_full_reset(Term* t) {
  t->alt = 0;
  t->view = 0;
  t->pen = kDefaultBlank;
  t->top = 0;
  t->bottom = t->rows - 1;
  t->cursor_on = 1;
  t->autowrap = 1;
  t->lnm = 0;
  t->origin = 0;
  t->insert = 0;
  t->g0_line = 0;
  t->g1_line = 0;
  t->shift_g1 = 0;
  t->cursor_shape = 0;
  t->wrap_next = 0;
  t->app_cursor = 0;
  t->bracketed = 0;
  t->mouse = 0;
  t->mouse_sgr = 0;
  t->focus_events = 0;
  t->sync = 0;
  kitty_reset(&t->gfx);
  for (int s = 0; s < 2; s++) {
    for (int y = 0; y < t->rows; y++) {
      // Only the used part of a row is blanked, which relies on the cells beyond it being blank
      // already. Code that writes cells must therefore raise used.
      std::fill(t->grid[s][y], t->grid[s][y] + t->used[s][y], kDefaultBlank);
      t->used[s][y] = 0;
      t->wrapped[s][y] = 0;
    }
  }
  t->cx = 0;
  t->cy = 0;
  memset(t->saved, 0, sizeof t->saved);
  memset(t->tabstops, 0, static_cast<size_t>(t->cols));
  // Tab stops at columns 0, 8, 16 and so on.
  for (int x = 0; x < t->cols; x += 8) t->tabstops[x] = 1;
  t->title[0] = 0;
  t->spin_cp = 0;
  t->spin_count = 0;
  t->progress = 0;
  t->state = kGround;
}

void vt_feed(Term* t, const char* bytes, size_t count) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  const uint8_t* end = p + count;
  t->changed = 1;
  while (p < end) {
    switch (t->state) {
      case kGround:
        // fast_text does not check for a pending wrap, insert mode or a half-read character
        // itself, so these must be ruled out here.
        if (t->u8_left == 0 && !t->wrap_next && !t->insert && (*p >= 0x20 && *p != 0x7F) && *p < 0xF5) {
          size_t n = fast_text(t, p, end);
          if (n) {
            p += n;
            continue;
          }
        }
        // Takes exactly one byte, so the loop moves on even when the fast path stored nothing.
        ground(t, *p++);
        break;
      case kEscape: escape(t, *p++); break;
      case kEscInter: {
        uint8_t b = *p++;
        if (b < 0x20) {
          control(t, b);
        } else if (b >= 0x30) {
          esc_final(t, b);
        }
        break;
      }
      case kCsi: csi_byte(t, *p++); break;
      case kOsc: {
        // Copy the run of ordinary bytes at once; controls end or disturb the string.
        const uint8_t* q = p;
        while (q < end && *q >= 0x20) q++;
        if (q > p) {
          osc_append(t, p, static_cast<uint32_t>(q - p));
          p = q;
          continue;
        }
        // Control bytes other than the terminators are dropped without ending the string.
        uint8_t b = *p++;
        if (b == 0x07) {
          t->state = kGround;
          if (!t->osc_over) osc_dispatch(t);
        } else if (b == 0x18 || b == 0x1A) {
          t->state = kGround;
        } else if (b == 0x1B) {
          t->state = kOscEsc;
        }
        break;
      }
      case kOscEsc: {
        uint8_t b = *p++;
        t->state = kGround;
        // The ESC has already ended the string, so it is dispatched whatever byte follows.
        if (!t->osc_over) osc_dispatch(t);
        if (b != '\\') {
          // The ESC began a new sequence. The state must be kEscape first, because escape() leaves
          // it unchanged when b is a control character.
          t->state = kEscape;
          escape(t, b);
        }
        break;
      }
      case kString: {
        const uint8_t* q = p;
        while (q < end && *q != 0x07 && *q != 0x18 && *q != 0x1A && *q != 0x1B) q++;
        if (q > p) {
          apc_append(t, p, static_cast<uint32_t>(q - p));
          p = q;
          continue;
        }
        uint8_t b = *p++;
        // Only ESC can lead to a command; BEL, CAN and SUB end the string and its content is
        // dropped.
        t->state = b == 0x1B ? kStringEsc : kGround;
        break;
      }
      case kStringEsc: {
        uint8_t b = *p++;
        t->state = kGround;
        if (b == '\\') {
          // The length is tested before the first byte, as apc may be unallocated for an empty
          // string. Only APC strings that begin with 'G', the kitty graphics commands, are acted
          // on.
          if (t->string_kind == '_' && !t->apc_over && t->apc_len > 0 && t->apc[0] == 'G') {
            kitty_command(t, t->apc, t->apc_len);
          }
        } else {
          t->state = kEscape;
          escape(t, b);
        }
        break;
      }
      default: t->state = kGround; break;
    }
  }
}
