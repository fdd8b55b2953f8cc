// The battery's issue group: screen cases where terminals often go wrong, compared row by row,
// and the single checks of the terminal's replies, fonts, pictures, colours, view and limits.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/fonts.h"
#include "term/env.h"
#include "term/term.h"
#include "termapp/mouse.h"
#include "termapp/unit.h"

namespace {

// One case runs as setup, an optional resize, then text, and is judged by its screen rows and its
// cursor.
struct Case {
  const char* name;
  int cols, rows;
  const char* setup;
  // Size for the resize. It is 0 by 0 in the cases that don't resize.
  int rcols, rrows;
  const char* text;
  const char* want[4];
  // The cursor is counted from 0. A cx of -1 leaves it unchecked.
  int cx, cy;
};

// Rows not listed are not compared; nullptr ends the list.
const Case kCases[25] = {
    {"pending wrap survives a wider resize (alacritty#3584, ghostty#12933)",
     20,
     3,
     "abcdefghijklmnopqrst",
     30,
     3,
     "XYZ",
     {"abcdefghijklmnopqrstXYZ", "", nullptr, nullptr},
     23,
     0},
    {"pending wrap survives a narrower resize (wezterm#6669)",
     10,
     4,
     "0123456789",
     5,
     4,
     "X",
     {"01234", "56789", "X", nullptr},
     1,
     2},
    {"pending wrap after a wide char survives a resize",
     10,
     3,
     "abcdefgh日",
     12,
     3,
     "XYZ",
     {"abcdefgh日XY", "Z", nullptr, nullptr},
     1,
     1},
    {"EL 2 ends a row's wrap: no joining on resize (ghostty D#13616)",
     10,
     6,
     "-------------------------\033[1;1H\033[2KAAA\033[2;1H\033[2KBBB\033[3;1H\033[KCCC\033[5;1H",
     20,
     6,
     "",
     {"AAA", "BBB", "CCC", nullptr},
     -1,
     -1},
    {"a row rewritten to its end then CR LF isn't wrapped (alacritty#8930)",
     10,
     3,
     "012345678901234\033[HABCDEFGHIJ\r\nxy",
     20,
     3,
     "",
     {"ABCDEFGHIJ", "xy234", nullptr, nullptr},
     -1,
     -1},
    {"ESC 7 on the main screen follows its text through reflow (wezterm#6669)",
     20,
     6,
     "0123456789abcdefghij\r\nsecond\r\n$ \0337",
     10,
     6,
     "\0338X",
     {"0123456789", "abcdefghij", "second", "$ X"},
     -1,
     -1},
    {"a stray DCS doesn't swallow what follows (alacritty#6714, wezterm#1844)",
     20,
     3,
     "\033_Gabc\033[31mhello\r\nworld",
     0,
     0,
     "",
     {"hello", "world", nullptr, nullptr},
     -1,
     -1},
    {"CAN aborts a DCS", 20, 3, "\033Pq#0;2;0~~\x18ok", 0, 0, "", {"ok", nullptr, nullptr, nullptr}, -1, -1},
    {"CAN aborts an OSC", 20, 3, "\033]0;title\x18hello", 0, 0, "", {"hello", nullptr, nullptr, nullptr}, -1, -1},
    {"invalid UTF-8 is U+FFFD (overlong, surrogate, past U+10FFFF)",
     20,
     3,
     "a\xc0\xaf"
     "b\xed\xa0\x80"
     "c\xf4\x90\x80\x80"
     "d",
     0,
     0,
     "",
     {"a\xef\xbf\xbd"
      "b\xef\xbf\xbd"
      "c\xef\xbf\xbd"
      "d",
      nullptr, nullptr, nullptr},
     -1,
     -1},
    {"DEL inside a CSI is ignored (vt100.net's DEC ANSI parser)",
     20,
     3,
     "a\033[3\x7f"
     "Cb",
     0,
     0,
     "",
     {"a   b", nullptr, nullptr, nullptr},
     -1,
     -1},
    {"an 8-bit byte voids a CSI up to its final",
     20,
     3,
     "a\033[3\xc3\xa9"
     "Cb",
     0,
     0,
     "",
     {"ab", nullptr, nullptr, nullptr},
     -1,
     -1},
    {"EL from the middle of a wide char erases all of it (alacritty#8786)",
     8,
     2,
     "日本X\033[1;2H\033[K",
     0,
     0,
     "",
     {"", nullptr, nullptr, nullptr},
     -1,
     -1},
    {"DCH from the middle of a wide char",
     8,
     2,
     "日本X\033[1;2H\033[P",
     0,
     0,
     "",
     {" 本X", nullptr, nullptr, nullptr},
     -1,
     -1},
    {"ICH pushing a wide char off the edge",
     8,
     2,
     "abcdef日\033[1;1H\033[@",
     0,
     0,
     "",
     {" abcdef", nullptr, nullptr, nullptr},
     -1,
     -1},
    {"HTS past the right edge (wezterm#8134)",
     8,
     4,
     "\033[;9H\033H\033[;100H\033H\033[999;999H\033HX",
     0,
     0,
     "",
     {nullptr, nullptr, nullptr, nullptr},
     7,
     3},
    {"VPA in origin mode stops at the bottom margin (esctest vpa.py)",
     10,
     6,
     "\033[2;3r\033[?6h\033[5dX",
     0,
     0,
     "",
     {"", "", "X", nullptr},
     1,
     2},
    {"DECALN drops a pending wrap (esctest decaln.py)",
     10,
     3,
     "0123456789\033#8X",
     0,
     0,
     "",
     {"XEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", nullptr},
     1,
     0},
    {"DECALN rows don't rejoin on a resize",
     10,
     3,
     "0123456789abc\033#8",
     20,
     3,
     "",
     {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", nullptr},
     -1,
     -1},
    {"SO selects G1 line drawing and SI G0 again (vttest; smacs=^N)",
     10,
     2,
     "\033)0\x0eqqx\x0fq",
     0,
     0,
     "",
     {"──│q", nullptr, nullptr, nullptr},
     4,
     0},
    {"DEC graphics _ is a blank", 10, 2, "\033(0a_b\033(Bc", 0, 0, "", {"▒ ␉c", nullptr, nullptr, nullptr}, 4, 0},
    {"RIS empties the alternate screen (esctest ris.py)",
     10,
     3,
     "m\033[?47h\033[Ha\033c\033[?47h",
     0,
     0,
     "",
     {"", nullptr, nullptr, nullptr},
     0,
     0},
    {"DECIC through a wide char erases both halves",
     10,
     2,
     "ab日c\033[1;4H\033['}",
     0,
     0,
     "",
     {"ab   c", nullptr, nullptr, nullptr},
     3,
     0},
    {"DECDC through a wide char erases both halves",
     10,
     2,
     "ab日cd\033[1;4H\033['~",
     0,
     0,
     "",
     {"ab cd", nullptr, nullptr, nullptr},
     3,
     0},
    {"C1 controls sent as UTF-8 leave no glyph (xterm, VTE)",
     10,
     2,
     "a\xc2\x9b"
     "b\xc2\x85"
     "c",
     0,
     0,
     "",
     {"abc", nullptr, nullptr, nullptr},
     3,
     0},
};

// The second case shows the path: ten digits fill a 10-column row and leave a wrap pending, the
// resize to 5 columns splits them into "01234" and "56789", and the X then opens the third row,
// leaving the cursor at (1,2).
int run_case(FILE* f, int i) {
  const Case& c = kCases[i];
  Term t{};
  if (!unit_term(&t, c.cols, c.rows)) return 1;
  unit_feed(&t, c.setup);
  // The cases that resize are picked by their place in the table, 0 to 5 and 18, not by their
  // rcols. A case added before one of these shifts the numbers, which then have to change with it.
  if (i <= 5 || i == 18) term_resize(&t, c.rcols, c.rrows);
  unit_feed(&t, c.text);
  std::string detail;
  char row[256], buf[600];
  // The loop stops at the first row that differs, so a failing case reports one row. Case 15 is
  // judged by its cursor alone.
  for (int r = 0; r < 4 && i != 15 && c.want[r] && detail.empty(); r++) {
    unit_row(&t, r, row, sizeof row);
    if (strcmp(row, c.want[r]) != 0) {
      snprintf(buf, sizeof buf, "row %d [%s] want [%s]", r, row, c.want[r]);
      detail = buf;
    }
  }
  // The cursor is looked at only when the rows agree, since a wrong row tells more.
  if (detail.empty() && c.cx >= 0 && (t.cx != c.cx || t.cy != c.cy)) {
    snprintf(buf, sizeof buf, "cursor (%d,%d) want (%d,%d)", t.cx, t.cy, c.cx, c.cy);
    detail = buf;
  }
  term_free(&t);
  bool ok = detail.empty();
  fprintf(f, "%s issue %s%s%s\n", unit_verdict(ok), c.name, ok ? "" : ": ", detail.c_str());
  return ok ? 0 : 1;
}

// Replies reach the checks instead of any program while the capture is on.
struct Capture {
  // Remembers the backend in use so that the destructor can put it back on every way out of the
  // scope.
  int before = engineState().g_term_reply_backend;
  Capture() {
    engineState().g_unit_reply[0] = 0;
    engineState().g_term_reply_backend = 1;
  }
  ~Capture() { engineState().g_term_reply_backend = before; }
  // The reply buffer is global, so the two helpers are static and code without the Capture object,
  // such as kitty_steps, can use them while one is alive.
  static const char* reply() { return engineState().g_unit_reply; }
  static void clear() { engineState().g_unit_reply[0] = 0; }
};

// REP repeats the last character. Uncapped, 999,999 repeats at 20 columns would run through about
// 50,000 rows. A screenful is 60 cells, which with the first "a" pushes out one row, within the
// limit of 2.
int check_rep(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    unit_feed(&t, "a\033[999999b");
    ok = t.hist_count <= 2;
    term_free(&t);
  }
  fprintf(f, "%s issue REP is capped at a screenful\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

// DECRQCRA asks for a checksum of screen cells, which lets a program read the screen back. The
// request goes in twice, first with the global switch untouched and then with it on.
int check_readback(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    Capture cap;
    static const char kAsk[] = "\033[1;1;1;1;1;1*y";
    unit_feed(&t, "secret");
    unit_feed(&t, kAsk);
    // No answer is wanted here, unless the environment setting already allows readback.
    ok = Capture::reply()[0] == 0 || term::termEnv().allow_readback;
    // The buffer is emptied between the requests, so an earlier answer can't stand in for the
    // second one.
    Capture::clear();
    engineState().g_allow_readback = 1;
    unit_feed(&t, kAsk);
    // The rectangle is the top left cell alone, which holds "s", code 0x73. The checksum is the
    // negated sum in 16 bits: 0x10000 - 0x73 = 0xFF8D.
    ok = ok && strcmp(Capture::reply(), "\033P1!~FF8D\033\\") == 0;
    // The switch is global, so it is turned off again before the next checks run.
    engineState().g_allow_readback = 0;
    term_free(&t);
  }
  fprintf(f, "%s issue DECRQCRA answers only in tests\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_xtversion(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    Capture cap;
    unit_feed(&t, "\033[>q");
    // The version is spelled out in the wanted reply and again in the printed line, so both change
    // with it.
    ok = strcmp(Capture::reply(), "\033P>|Vexmoor(0.1.0)\033\\") == 0;
    term_free(&t);
  }
  fprintf(f, "%s XTVERSION answers Vexmoor(%s)\n", unit_verdict(ok), "0.1.0");
  return ok ? 0 : 1;
}

int check_osc7710(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    Capture cap;
    unit_feed(&t, "\033]7710;?\033\\");
    // The cell size depends on the font in use, so the wanted reply is built from the current
    // terminal font instead of fixed numbers.
    const term::FontFace* face = term::fontState().g_tfont;
    char want[128];
    snprintf(want, sizeof want, "\033]7710;v=1;caps=gfx,status,sessions;cell=%d:%d\033\\", term::font_cell_w(face),
             term::font_cell_h(face));
    ok = strcmp(Capture::reply(), want) == 0;
    term_free(&t);
  }
  fprintf(f, "%s OSC 7710 answers caps=gfx,status,sessions and the cell size\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_dpi_fonts(FILE* f) {
  using namespace term;
  // font_fit_dpi writes to the shared font state. This copy of all of it is put back at the end,
  // or the later checks would run with another font and scale.
  const FontState saved = fontState();
  static const int dpis[7] = {96, 120, 144, 168, 192, 240, 288};
  static const char want[7] = {'u', 'k', 'k', 'r', 'u', 'k', 'u'};
  static const int scales[7] = {1, 1, 1, 2, 2, 2, 3};
  char text[64] = "";
  bool ok = true;
  // With the automatic choice on, both the face and the scale follow the DPI. The three tables are
  // read by the same index.
  fontState().g_font_auto = 1;
  for (int i = 0; i < 7; i++) {
    font_fit_dpi(dpis[i]);
    const FontFace* face = fontState().g_font;
    size_t at = strlen(text);
    snprintf(text + at, sizeof text - at, "%s%d:%c%d", i ? " " : "", dpis[i], face->key, fontState().g_dev_scale);
    ok = ok && face->key == want[i] && fontState().g_dev_scale == scales[i];
    // At 192 DPI the scale is 2, so 54 device pixels means a face with cells 27 high.
    if (dpis[i] == 192) ok = ok && fontState().g_dev_scale * face->cell_h == 54;
  }
  // With the automatic choice off, only the scale is left to follow the DPI: 1 at 144, and 2 at
  // 192, where cells 24 high come to 48.
  fontState().g_font_auto = 0;
  const FontFace* t = font_by_key('t');
  ok = ok && t;
  if (t) {
    fontState().g_font = fontState().g_tfont = fontState().g_cf = t;
    font_fit_dpi(144);
    ok = ok && fontState().g_dev_scale == 1;
    font_fit_dpi(192);
    ok = ok && fontState().g_dev_scale == 2 && fontState().g_dev_scale * t->cell_h == 48;
  }
  fontState() = saved;
  fprintf(f, "%s font for the DPI: %s; a picked font x2 at 200%%\n", unit_verdict(ok), text);
  return ok ? 0 : 1;
}

// The pointer leads into the terminal's own image list, so it is fetched again after a command
// that may change the list. An unknown id gives null.
const GfxImage* image_of(const Term* t, uint32_t id) {
  for (int i = 0; i < t->gfx.nimages; i++)
    if (t->gfx.images[i].id == id) return &t->gfx.images[i];
  return nullptr;
}

// A missing image compares as different. The sizes are compared first, so memcmp reads the same
// number of bytes from both, four per pixel.
bool same_pixels(const GfxImage* a, const GfxImage* b) {
  return a && b && a->width == b->width && a->height == b->height &&
         memcmp(a->pixels, b->pixels, static_cast<size_t>(a->width) * static_cast<size_t>(a->height) * 4) == 0;
}

// The text after the status code is left open: the reply must begin with the id and the code and
// end with ESC \.
bool reply_is(uint32_t id, const char* status_prefix) {
  char want[64];
  snprintf(want, sizeof want, "\033_Gi=%u;%s", id, status_prefix);
  const char* r = Capture::reply();
  size_t n = strlen(r);
  return strncmp(r, want, strlen(want)) == 0 && n >= 2 && strcmp(r + n - 2, "\033\\") == 0;
}

// Returns 0 or the number of the step that failed. The steps share one terminal and count the
// images and placements left by earlier ones, so they can't be reordered or dropped singly.
int kitty_steps(Term* t) {
  static const char kImage[] = "/wAAAP8AAAD/////";
  static const char kZlib[] = "eJz7z8DA8B+EgQAAHe4F+w==";
  static const char kPng[] =
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC";
  // The reply is cleared before each command, so an empty buffer means that this very command
  // stayed silent.
  auto send = [t](const std::string& s) {
    Capture::clear();
    vt_feed(t, s.data(), s.size());
  };
  send(std::string("\033_Gi=31,s=2,v=2,a=q,t=d,f=24;") + kImage + "\033\\");
  // A query is answered like a real transfer but must store nothing.
  if (strcmp(Capture::reply(), "\033_Gi=31;OK\033\\") != 0 || t->gfx.nimages != 0) return 1;

  send(std::string("\033[3;5H\033_Ga=T,i=7,f=24,s=2,v=2,c=4,r=2;") + kImage + "\033\\");
  if (strcmp(Capture::reply(), "\033_Gi=7;OK\033\\") != 0 || t->gfx.nimages != 1 || t->gfx.nplaces != 1) return 2;
  const GfxPlacement& p = t->gfx.places[0];
  // Row 3, column 5 counted from 1 is base_line + 2, column 4. The picture covers 4 columns and 2
  // rows, so the cursor ends just right of its last row, at column 4 + 4 = 8 and row 2 + 1 = 3.
  if (p.line != t->base_line + 2 || p.col != 4 || p.cols != 4 || p.rows != 2) return 2;
  if (t->cx != 8 || t->cy != 3) return 2;
  const GfxImage* i7 = image_of(t, 7);
  // With four bytes per pixel, these are the red of the first, the green of the second, the blue
  // of the third and the alpha of the fourth, which f=24 data doesn't carry.
  if (!i7 || i7->pixels[0] != 255 || i7->pixels[5] != 255 || i7->pixels[10] != 255 || i7->pixels[15] != 255) return 2;

  const int cx = t->cx, cy = t->cy;
  // The picture comes in two pieces. The first is 12 base64 characters, a multiple of four, and
  // gets no reply. The second carries no id and must still complete image 8. C=1 keeps the cursor
  // where it was.
  send(std::string("\033_Ga=T,i=8,f=24,s=2,v=2,o=z,C=1,m=1;") + std::string(kZlib, 12) + "\033\\");
  if (Capture::reply()[0]) return 3;
  send(std::string("\033_Gm=0;") + (kZlib + 12) + "\033\\");
  if (strcmp(Capture::reply(), "\033_Gi=8;OK\033\\") != 0 || t->gfx.nimages != 2 || t->cx != cx || t->cy != cy ||
      !same_pixels(image_of(t, 8), image_of(t, 7)))
    return 3;

  // q=1 holds back the OK, so the stored image is the only sign of success. a=t stores it without
  // placing it.
  send(std::string("\033_Ga=t,i=9,f=100,q=1;") + kPng + "\033\\");
  if (Capture::reply()[0] || !same_pixels(image_of(t, 9), image_of(t, 7))) return 4;

  send("\033_Ga=f,i=9,f=24,x=1,y=1,s=1,v=1;AAAA\033\\");
  const GfxImage* i9 = image_of(t, 9);
  // The edit covers one pixel at (1,1). In a picture 2 wide its red byte is at (1 * 2 + 1) * 4 =
  // 12.
  if (strcmp(Capture::reply(), "\033_Gi=9;OK\033\\") != 0 || !i9 || i9->pixels[(1 * 2 + 1) * 4] != 0 ||
      same_pixels(i9, image_of(t, 7)))
    return 5;

  send("\033_Ga=p,i=99;\033\\");
  if (!reply_is(99, "ENOENT")) return 6;
  // A 9 by 9 picture at three bytes per pixel needs 243 bytes, and four base64 characters give 3.
  send("\033_Ga=t,i=5,f=24,s=9,v=9;AAAA\033\\");
  if (!reply_is(5, "ENODATA")) return 6;
  send("\033_Ga=t,i=5,t=f,f=100;L3RtcC94\033\\");
  if (!reply_is(5, "EINVAL")) return 6;

  send("\033[1;1H\033_Ga=p,i=9,p=2,c=2,r=1;\033\\");
  // The three placements are those of images 7, 8 and now 9. The refused commands must have added
  // none.
  if (t->gfx.nplaces != 3) return 7;
  // The small i removes the placement and keeps the image, which is why three images are still
  // there after ED 2 has cleared the other placements. The capital A frees the images too.
  send("\033_Ga=d,d=i,i=7;\033\\");
  if (t->gfx.nplaces != 2 || Capture::reply()[0]) return 7;
  send("\033[2J");
  if (t->gfx.nplaces != 0 || t->gfx.nimages != 3) return 7;
  send("\033_Ga=d,d=A;\033\\");
  if (t->gfx.nimages != 0) return 7;

  // Neither the APC that isn't graphics nor the DCS may leave text behind, so "ok" lands at the
  // start of the row.
  send("\033[H\033_Xjunk\033\\\033Pq#0\033\\ok");
  char row[256];
  unit_row(t, 0, row, sizeof row);
  if (strncmp(row, "ok", 2) != 0) return 8;
  return 0;
}

int check_kitty(FILE* f) {
  Term t{};
  int step = 0;
  bool ok = false;
  if (unit_term(&t, 40, 10)) {
    Capture cap;
    int failed_at = kitty_steps(&t);
    ok = failed_at == 0;
    // The printed step is 8 after a full pass, the failing step otherwise, and 0 when no terminal
    // could be set up.
    step = ok ? 8 : failed_at;
    term_free(&t);
  }
  fprintf(f,
          "%s kitty graphics: a=q, a=T f=24 / o=z chunks / f=100, the cursor after it, a=f, a=p, a=d, ED 2 (step %d)\n",
          unit_verdict(ok), step);
  return ok ? 0 : 1;
}

int check_sgr(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    // The empty field after 2 is the colour space, which has to be skipped or the colour would
    // shift by one. 58 sets the underline colour only, so Y keeps its attributes.
    unit_feed(&t, "\033[1m\033[4:3mX\033[58:2::255:0:0mY\033[38:2::255:0:0mZ\033[4:0mW\033[48:5:4mV");
    const Cell* r = t.grid[0][0];
    const uint32_t red = TERM_RGB + 0xFF0000;
    // An attr of 9 is bold, 1, with underline, 8. After 4:0 just the 1 is left, and the red text
    // colour stays.
    ok = r[0].cp == 'X' && r[0].attr == 9 && r[1].attr == 9 && r[2].attr == 9 && r[2].fg == red && r[3].fg == red &&
         r[3].attr == 1 && r[4].cp == 'V' && r[4].bg == TERM_PALETTE + 4;
    term_free(&t);
  }
  fprintf(f, "%s issue SGR colon forms: 4:3, 58:2::r:g:b, 38:2::r:g:b, 4:0, 48:5:n\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

// Keeps the low byte of each character, enough for the ASCII lines fed here. A missing line gives
// an empty string, which check_view counts as a failure.
std::string top_of_view(const Term* t) {
  int len = 0;
  int64_t line = 0;
  const Cell* c = view_line(t, 0, &len, &line);
  std::string s;
  for (int i = 0; c && i < len && i < 63; i++) s += static_cast<char>(c[i].cp & 0xFF);
  return s;
}

int check_view(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 40, 10)) {
    char line[32];
    // The lines must outnumber TERM_HIST, so that each further line drops the oldest. The
    // comparison of hist_count below confirms that the scrollback is full.
    for (int i = 0; i < 20100; i++) {
      snprintf(line, sizeof line, "line %d\r\n", i);
      unit_feed(&t, line);
    }
    t.view = 100;
    std::string before = top_of_view(&t);
    for (int i = 0; i < 10; i++) unit_feed(&t, "more\r\n");
    // view counts rows back from the newest output. Ten more lines have to raise it from 100 to
    // 110 for the same text to stay on top.
    ok = t.hist_count == TERM_HIST && t.view == 110 && !before.empty() && top_of_view(&t) == before;
    term_free(&t);
  }
  fprintf(f, "%s issue scrolled back with full scrollback, output doesn't move the view\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_sync(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    unit_feed(&t, "\033[?2026h");
    // Moving the start back by 1000 ticks stands in for waiting. The repeated 2026h must leave
    // that start alone, or the elapsed time would begin again at zero.
    t.sync_tick -= 1000;
    unit_feed(&t, "\033[?2026h");
    ok = t.sync && term_tick() - t.sync_tick >= 1000;
    term_free(&t);
  }
  fprintf(f, "%s issue a repeated 2026h can't hold painting off forever (alacritty#8550)\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_osc_limits(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    std::string s = "\033]2;";
    for (int i = 0; i < 19996; i++) s += static_cast<char>('a' + i % 26);
    vt_feed(&t, s.data(), s.size());
    // The length includes the "2;" before the 19,996 letters but not the ESC ] that opens the
    // sequence.
    ok = t.osc_len == 19996 + 2 && !t.osc_over;
    unit_feed(&t, "\a");
    unit_feed(&t, "\033]2;");
    const std::string block(16384, 'x');
    uint32_t most = 0;
    // 256 blocks of 16,384 bytes make exactly 4,194,304, so the 257th goes past the limit.
    for (int i = 0; i < 257; i++) {
      vt_feed(&t, block.data(), block.size());
      // Length and capacity are sampled after each block, so a peak counts even if the buffer is
      // released later.
      most = std::max({most, t.osc_len, t.osc_cap});
    }
    ok = ok && t.osc_over && most <= 4194304;
    // The BEL must end the dropped sequence and return to plain text. A row holding just "ok"
    // shows that none of the x's reached the screen.
    unit_feed(&t, "\aok");
    char row[256];
    unit_row(&t, 0, row, sizeof row);
    ok = ok && strcmp(row, "ok") == 0;
    term_free(&t);
  }
  fprintf(f, "%s issue OSC past 8 KB kept; past OSC_MAX dropped whole, never truncated (vte#151)\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

}  // namespace

// Returns the number of failed checks and runs the rest after a failure. The checks share the
// engine, font and chat state, so one that changes it has to restore it before the next begins.
int unit_issues(FILE* f) {
  int failed = 0;
  for (int i = 0; i < 25; i++) failed += run_case(f, i);
  failed += check_rep(f);
  failed += check_readback(f);
  failed += check_xtversion(f);
  failed += check_osc7710(f);
  failed += check_dpi_fonts(f);
  failed += unit_app_sessions(f);
  failed += unit_chat_script(f);
  failed += check_kitty(f);
  failed += unit_links(f);
  failed += unit_ctrl_c(f);
  failed += unit_paste(f);
  failed += unit_claude_copy(f);
  failed += unit_wide_copy(f);
  failed += unit_claude_flags(f);
  failed += unit_restored_flags(f);
  failed += unit_resume_cmd(f);
  failed += unit_follow_claude(f);
  failed += check_sgr(f);
  failed += check_view(f);
  failed += unit_claude_modes(f);
  failed += check_sync(f);
  failed += check_osc_limits(f);
  return failed;
}
