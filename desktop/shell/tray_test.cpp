// The tray's pure rules: the badge's pixels and when it asks for attention, the tray menu's
// rows, the notification-area path rule, the permission log's lines, the autostart entry and
// the dictation page messages' ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "deskenv.h"
#include "accounts.h"
#include "menu.h"
#include "platgtk/plat.h"
#include "rec.h"
#include "tabs.h"
#include "tcc.h"
#include "tray.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings as written. A file that can't be opened gives an empty string, so
// a missing file shows up as a failed comparison in the caller.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// FNV-1a over the bytes.
uint64_t hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  // The product wraps modulo 2^64, which unsigned arithmetic defines. The values are only compared
  // with each other inside one run.
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Where the white glyph squares must be, from the masks: the text "9+" or one digit.
std::vector<bool> expected_white(int count, int small_w) {
  // Sizes under 16 are drawn at 16, so a requested width of 12 gives a 16-pixel image.
  int s = small_w < 16 ? 16 : small_w;
  // Indices into BADGE_DIGITS: 0 to 9 are the digits and 10 is the plus sign, so a count of 250
  // uses masks 9 and 10. Callers skip counts of zero or less, which have no badge.
  std::vector<int> glyphs = count > 9 ? std::vector<int>{9, 10} : std::vector<int>{count};
  int g = static_cast<int>(glyphs.size());
  // The side of one mask cell in pixels. One digit takes 2 at width 16 and 24 / 8 = 3 at width 24;
  // "9+" takes 1 at width 16 and 32 / 14 = 2 at width 32.
  int k = g == 1 ? (small_w >= 20 ? s / 8 : 2) : (small_w >= 28 ? s / 14 : 1);
  // A glyph is 3 cells wide with one empty cell between two, hence 4g - 1 cells across and 5 down.
  // The added 1 rounds a half pixel right and down: "9+" at 32 starts at (32 - 14 + 1) / 2 = 9 and
  // (32 - 10 + 1) / 2 = 11.
  int left = (s - (4 * g - 1) * k + 1) / 2, top = (s - 5 * k + 1) / 2;
  std::vector<bool> w(static_cast<size_t>(s) * s, false);
  // A mask holds 15 bits row by row, with bit 14 at the top left and bit 0 at the bottom right.
  // The middle cell, row 2 and column 1, is bit 14 - 6 - 1 = 7.
  for (int i = 0; i < g; i++)
    for (int row = 0; row < 5; row++)
      for (int col = 0; col < 3; col++)
        if (BADGE_DIGITS[glyphs[i]] >> (14 - 3 * row - col) & 1)
          for (int y = top + row * k; y < top + (row + 1) * k; y++)
            for (int x = left + (i * 4 + col) * k; x < left + (i * 4 + col + 1) * k; x++)
              if (x >= 0 && y >= 0 && x < s && y < s) w[static_cast<size_t>(y) * s + x] = true;
  return w;
}

TEST(Badge, PixelsByCount) {
  // Room for the largest image the calls below allow, 64 x 64 pixels of four bytes, matching the
  // max_s of 64 they pass.
  static uint8_t px[64 * 64 * 4];
  struct Case {
    int count, small_w;
    int size;
  } cases[] = {{0, 16, 0},    {-3, 16, 0}, {1, 16, 16},  {9, 16, 16},   {10, 16, 16},
               {250, 16, 16}, {1, 24, 24}, {10, 32, 32}, {250, 32, 32}, {7, 12, 16}};
  std::map<std::pair<int, int>, uint64_t> hashes;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.small_w));
    int s = desk_badge_image(c.count, c.small_w, px, 64);
    // Stops the test on a wrong size, because s drives the pixel loop and indexes the expected
    // mask.
    ASSERT_EQ(s, c.size);
    if (!s) continue;
    std::vector<bool> white = expected_white(c.count, c.small_w);
    int whites = 0;
    for (int i = 0; i < s * s; i++) {
      const uint8_t* p = px + i * 4;
      // A disc pixel can't be mistaken for a glyph pixel: its largest channel, red, reaches only
      // 191 even when opaque.
      bool w = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
      EXPECT_EQ(w, white[static_cast<size_t>(i)]) << "pixel " << i % s << "," << i / s;
      if (w) whites++;
      else {
        // The disc: premultiplied red 191, green 97, blue 106.
        EXPECT_EQ(p[2], 191 * p[3] / 255);
        // The division truncates, so at alpha 128 green must be 48 and not 49. At alpha 0 each
        // colour byte must be 0 too.
        EXPECT_EQ(p[1], 97 * p[3] / 255);
        EXPECT_EQ(p[0], 106 * p[3] / 255);
      }
    }
    // Without this, an empty mask table and an image without a glyph would agree with each other
    // and pass.
    EXPECT_GT(whites, 0);
    // The centre is inside the disc and the corners outside it.
    EXPECT_EQ(px[3], 0);
    // Rows are packed at s pixels, so the hash stops at s * s * 4 bytes and leaves out what a
    // larger image left in the buffer.
    hashes[{c.count, c.small_w}] = hash(px, static_cast<size_t>(s) * s * 4);
  }
  // A pair that isn't in the case table reads as 0 here, so two absent pairs would compare equal.
  // Keep the pairs used below in the table.
  auto at = [&](int count, int w) { return hashes[std::make_pair(count, w)]; };
  EXPECT_EQ(at(10, 16), at(250, 16));
  EXPECT_NE(at(1, 16), at(9, 16));
  EXPECT_NE(at(9, 16), at(10, 16));
  // One digit at 16 pixels is drawn with 2 x 2 squares: 2 x 2 x 7 pixels of "1", whose mask has 7 bits.
  desk_badge_image(1, 16, px, 64);
  int ones = 0;
  // Blue at 255 with full alpha picks out the glyph alone, since the opaque disc has blue 106.
  for (int i = 0; i < 16 * 16; i++) ones += px[i * 4] == 255 && px[i * 4 + 3] == 255;
  EXPECT_EQ(ones, 4 * __builtin_popcount(BADGE_DIGITS[1]));
}

TEST(Badge, AttentionOnlyWhenTheCountGrowsUnseen) {
  struct Case {
    int prev, count, focused, flash;
  } cases[] = {{2, 3, 0, 1}, {3, 2, 0, 0}, {2, 3, 1, 0}, {3, 3, 0, 0}, {0, 1, 0, 1}, {1, 0, 0, 0}};
  // An unchanged count stays quiet even when it isn't zero, so a repeated update with the same
  // number asks for attention once at most.
  for (const auto& c : cases) EXPECT_EQ(badge_flash(c.prev, c.count, c.focused), c.flash) << c.prev << "->" << c.count;
}

TEST(Badge, CountLogAndTrayLine) {
  std::string log = std::string(desk_data_dir()) + "/badge.log";
  fs::create_directories(desk_data_dir());
  // The whole log is compared at the end, so lines from an earlier run would break the match.
  fs::remove(log);
  setenv("VEXMOOR_DESK_BADGE_LOG", log.c_str(), 1);
  setenv("VEXMOOR_DESK_TEST_HOOKS", "1", 1);
  // Changes to the environment in these tests are followed by this reload before the code that
  // depends on them is called.
  desk_env_reload();
  tray_row rows[48];
  for (int n : {0, 1, 2, -4}) {
    plat_badge(n);
    int k = desk_tray_rows(rows, 48);
    ASSERT_GE(k, 2);
    EXPECT_STREQ(rows[1].label, n == 1 ? "1 needs you" : n == 2 ? "2 need you" : "Nothing needs you");
  }
  unsetenv("VEXMOOR_DESK_BADGE_LOG");
  unsetenv("VEXMOOR_DESK_TEST_HOOKS");
  desk_env_reload();
  // One line for each plat_badge call, in order. The -4 is logged as 0, the same clamp that makes
  // its menu line read "Nothing needs you".
  EXPECT_EQ(slurp(log), "0\n1\n2\n0\n");
}

TEST(Tray, MenuRows) {
  int n = 0;
  const menu_row* t = desk_tray_items(&n);
  ASSERT_EQ(n, 10);
  EXPECT_STREQ(t[0].label, "Open Vexmoor");
  EXPECT_EQ(t[8].command, 123);
  tray_row rows[48];
  // Each call refills the shared rows array, so a check on rows sees the latest call only. The
  // command of row 6 must therefore be checked before the menu is built again with agents off.
  auto rows_with_agents = [&](const char* agents) {
    plat_setenv("VEXMOOR_DESK_AGENTS", agents);
    desk_env_reload();
    std::vector<std::string> labels;
    int k = desk_tray_rows(rows, 48);
    for (int i = 0; i < k; i++) labels.push_back(rows[i].label);
    return labels;
  };
  // With the Agents pane on, its row opens the pane, after New chat.
  std::vector<std::string> on = rows_with_agents("1");
  ASSERT_GT(on.size(), 6u);
  EXPECT_EQ(on[6], "Agents");
  EXPECT_EQ(rows[6].command, 150);
  std::vector<std::string> labels = rows_with_agents("0");
  unsetenv("VEXMOOR_DESK_AGENTS");
  desk_env_reload();
  // No account's device folder is known here, so remote control's state is not known yet: the
  // switch row offers to turn it off; the Agents pane is not on.
  std::vector<std::string> want = {"Remote control: starting",
                                   labels[1],
                                   "",
                                   "Open Vexmoor",
                                   "New chat",
                                   "",
                                   "Sessions...",
                                   "Remote control settings...",
                                   "Turn remote control off",
                                   "",
                                   "Report a bug...",
                                   "Quit"};
  // The attention line is copied from the result itself, so it always matches here; its text
  // depends on the badge count, which CountLogAndTrayLine covers.
  EXPECT_EQ(labels, want);
  EXPECT_TRUE(rows[0].greyed && rows[1].greyed);
  // Positions count the rows with empty labels, so index 8 is "Turn remote control off".
  EXPECT_EQ(rows[8].command, 140);
}

TEST(Tray, StoredPathsMatchTheProgram) {
  const char* exe = "C:\\x\\dir\\app.exe";
  // Case and slash direction don't matter in a plain path. After a braced prefix, the rest must be
  // a tail of the program's path that starts at a folder boundary: "dir\app.exe" fits and
  // "ir\app.exe" doesn't. An unclosed brace, nothing after the brace, or an empty or null path
  // never matches.
  struct Case {
    const char* stored;
    const char* exe;
    int match;
  } cases[] = {
      {"C:\\x\\dir\\app.exe", exe, 1},
      {"c:/X/DIR/APP.EXE", exe, 1},
      {"C:\\x\\dir\\app.ex", exe, 0},
      {"C:\\x\\dir\\app.exee", exe, 0},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\dir\\app.exe", exe, 1},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}\\dir\\app.exe", "C:\\x\\otherdir\\app.exe", 0},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}ir\\app.exe", exe, 0},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}dir\\app.exe", exe, 1},
      {"{6D809377-6AF0-444B-8957-A3773F02200E}", exe, 0},
      {"{6D809377\\dir\\app.exe", exe, 0},
      {"{K}\\a\\much\\longer\\path\\than\\the\\program\\app.exe", exe, 0},
      {"/opt/vexmoor/vexmoor-app", "/opt/vexmoor/vexmoor-app", 1},
      {"", exe, 0},
      {exe, "", 0},
      {nullptr, exe, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desk_tray_path_match(c.stored, c.exe), c.match) << (c.stored ? c.stored : "(null)") << " " << c.exe;
}

TEST(Cards, LogLines) {
  tcc_event e;
  EXPECT_EQ(desk_tcc_parse("REQUEST_MSG: service=kTCCServiceAppleEvents, function=TCCAccessRequest, "
                           "preflight=true, target_identifier=com.example.X, target_path=\"file:///A%2fB\"",
                           &e),
            1);
  EXPECT_EQ(e.preflight, 1);
  EXPECT_STREQ(e.target_id, "com.example.X");
  EXPECT_STREQ(e.target_path, "/A/B");
  EXPECT_EQ(e.indirect_pid, 0);
  // A key is a key only at the start or after a separator.
  char v[32];
  EXPECT_EQ(tcc_val("xservice=no, service=yes", "service", v, sizeof v), 1);
  EXPECT_STREQ(v, "yes");
  // A size of 4 leaves room for three characters and the terminator. The value is cut, yet the
  // call still reports the key as found.
  EXPECT_EQ(tcc_val("{function=\"TCC x\"}", "function", v, 4), 1);
  EXPECT_STREQ(v, "TCC");
  // A key that isn't found must also clear the buffer, which still holds "TCC" from the call
  // before.
  EXPECT_EQ(tcc_val("nothing here", "service", v, sizeof v), 0);
  EXPECT_STREQ(v, "");
  // The service name has to match whole; one extra letter at the end makes it another service.
  EXPECT_EQ(desk_tcc_parse("REQUEST_MSG: service=kTCCServiceAppleEventsX, function=TCCAccessRequest", &e), 0);
  EXPECT_EQ(desk_tcc_parse("", &e), 0);
  EXPECT_EQ(e.auth, -1);
}

TEST(Tray, StartAtLogin) {
  std::string cfg = std::string(desk_data_dir()) + "/config";
  fs::remove_all(cfg);
  // Points the autostart folder into the test's data folder, so the user's own login entries
  // aren't touched.
  setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  unsetenv("VEXMOOR_DESK_QUIET");
  desk_env_reload();
  std::string file = cfg + "/autostart/vexmoor-desktop.desktop";
  // Mode 2 asks, 1 turns on and 0 turns off. The result is the state afterwards, or -1 when the
  // change is refused.
  EXPECT_EQ(plat_login_item(2), 0);
  EXPECT_EQ(plat_login_item(1), 1);
  EXPECT_EQ(plat_login_item(1), 1);
  char exe[1024];
  plat_exe_path(exe, sizeof exe);
  std::string text = slurp(file);
  EXPECT_NE(text.find("\nName=Vexmoor Desktop\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("\nExec=\"") + exe + "\"\n"), std::string::npos) << text;
  // Turning it on twice must leave a single Exec line. The second search starts one character past
  // the first hit.
  EXPECT_EQ(text.find("Exec=", text.find("Exec=") + 1), std::string::npos);
  EXPECT_EQ(plat_login_item(2), 1);
  EXPECT_EQ(plat_login_item(0), 0);
  EXPECT_FALSE(fs::exists(file));
  setenv("VEXMOOR_DESK_QUIET", "1", 1);
  desk_env_reload();
  // In quiet mode the request is refused and no file is written.
  EXPECT_EQ(plat_login_item(1), -1);
  EXPECT_FALSE(fs::exists(file));
  unsetenv("VEXMOOR_DESK_QUIET");
  desk_env_reload();
  // A program path with the characters that mean something in an Exec value stays one argument.
  EXPECT_EQ(plat_autostart(1, "odd.desktop", "Odd", "/opt/a \"b\" $c`d`\\e %f"), 1);
  std::string odd = slurp(cfg + "/autostart/odd.desktop");
  // Two layers of escaping stack up: a quote gets a backslash for the Exec quoting, and that
  // backslash is doubled for the desktop file's string value. One backslash therefore becomes
  // four, and a percent sign is doubled so it isn't read as a field code.
  EXPECT_NE(odd.find(R"(Exec="/opt/a \\"b\\" \\$c\\`d\\`\\\\e %%f")"), std::string::npos) << odd;
  // A line break in the path would begin a second key line in the entry, so the whole call is
  // refused.
  EXPECT_EQ(plat_autostart(1, "bad.desktop", "Bad", "/opt/a\nExec=evil"), -1);
  unsetenv("XDG_CONFIG_HOME");
  desk_env_reload();
}

TEST(Rec, MessageIds) {
  struct Case {
    const char* json;
    int id;
  } cases[] = {{R"({"t":"rec.start","id":7})", 7},  {R"({"t":"rec.stop","id" :  -2})", -2},
               {R"({"t":"rec.stop","id":"7"})", 0}, {R"({"t":"rec.stop"})", 0},
               {R"({"t":"rec.stop","id":0})", 0},   {R"({"id":12,"t":"rec.abort","x":{"id":3}})", 12}};
  // Zero stands for no usable id: missing, quoted or a literal 0. Spaces around the colon are
  // accepted, and an id inside a nested object is passed over in favour of the outer one.
  for (const auto& c : cases) EXPECT_EQ(rec_msg_id(c.json), c.id) << c.json;
  // Dictation is offered exactly when the recognizer is there, and its probe then decodes
  // (desk_gui_cli runs the probe with and without GStreamer's plugins).
  char line[100];
  int r = desk_win_rec_probe(line, sizeof line);
  if (plat_rec_native()) {
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(line, "rec-probe native=1 compile=ok\n");
  } else {
    EXPECT_EQ(r, 1);
    // Searching backwards from position 0 tests for a prefix, which leaves the reason after "no-"
    // open.
    EXPECT_EQ(std::string(line).rfind("rec-probe native=0 compile=no-", 0), 0u) << line;
  }
  EXPECT_EQ(desk_rec_on(), plat_rec_native());
}

}  // namespace

namespace {

// Replaces the file's content if it exists. The folder must already be there, since a failed open
// isn't reported.
void put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The visibility check over a folder of stored entries (the hook): the waits between checks,
// the banner after the second hidden check, its button pressed once, and the banner gone
// once the entry is shown.
TEST(Tray, VisibilityCheck) {
  std::string reg = std::string(desk_data_dir()) + "/reg", log = std::string(desk_data_dir()) + "/ask.log";
  fs::remove_all(reg);
  fs::remove(log);
  fs::create_directories(reg + "/a");
  fs::create_directories(reg + "/b");
  // Another program's entry, which the check must ignore whatever its IsPromoted says; the end of
  // the test sets it to 0 to show that.
  put(reg + "/a/ExecutablePath", "C:\\Other\\x.exe");
  put(reg + "/a/IsPromoted", "1");
  // The trailing line break must be dropped before the path is compared with the program's, which
  // it matches by the part after the brace.
  put(reg + "/b/ExecutablePath", "{K}\\Vexmoor\\vexmoor-app.exe\r\n");
  put(reg + "/b/IsPromoted", "0");
  setenv("VEXMOOR_DESK_TEST_HOOKS", "1", 1);
  setenv("VEXMOOR_DESK_TRAY_REGKEY", reg.c_str(), 1);
  setenv("VEXMOOR_DESK_TRAY_EXE", "C:\\Program Files\\Vexmoor\\vexmoor-app.exe", 1);
  setenv("VEXMOOR_DESK_ASK_LOG", log.c_str(), 1);
  setenv("VEXMOOR_DESK_QUIET", "1", 1);
  desk_env_reload();
  // Clears a banner left by an earlier test, so the empty key after the first check means
  // something.
  desk_tabs_ask("", "", "", "");
  EXPECT_EQ(tray_check_tick(), 5000);  // the first hidden check: soon again
  EXPECT_EQ(desk_tabs_ask_key(), "");
  EXPECT_EQ(tray_check_tick(), 60000);
  EXPECT_EQ(desk_tabs_ask_key(), "tray");
  // This hook stands in for a press on the banner's button, and it stays set through the later
  // checks, which is why a second press has to be ruled out below.
  setenv("VEXMOOR_DESK_ASK_GO", "tray", 1);
  desk_env_reload();
  EXPECT_EQ(tray_check_tick(), 5000);  // pressed: four fast checks
  EXPECT_EQ(tray_check_tick(), 5000);
  EXPECT_EQ(tray_check_tick(), 5000);
  EXPECT_EQ(tray_check_tick(), 60000);
  std::string lines = slurp(log);
  EXPECT_NE(lines.find(R"({"t":"ask","key":"tray","head":"Show Vexmoor in the taskbar","button":"Open Settings")"),
            std::string::npos)
      << lines;
  size_t go = lines.find(R"({"t":"go","key":"tray")");
  ASSERT_NE(go, std::string::npos) << lines;
  // Searching from the press onward also proves the order: settings open after the button, not
  // before.
  EXPECT_NE(lines.find(R"({"t":"open","key":"ms-settings:taskbar")", go), std::string::npos) << lines;
  // Starting 10 characters on skips the match already found, whose "t" field begins one character
  // after go.
  EXPECT_EQ(lines.find(R"("t":"go")", go + 10), std::string::npos) << "pressed twice";
  // Shown: the banner goes; gone from the list: nothing changes.
  put(reg + "/b/IsPromoted", "1");
  EXPECT_EQ(tray_check_tick(), 60000);
  EXPECT_EQ(desk_tabs_ask_key(), "");
  fs::remove_all(reg + "/b");
  put(reg + "/a/IsPromoted", "0");
  EXPECT_EQ(tray_check_tick(), 60000);
  EXPECT_EQ(tray_check_tick(), 60000);
  EXPECT_EQ(desk_tabs_ask_key(), "");
  // The tests share one process, so hooks left set would change what later ones see.
  for (const char* v : {"VEXMOOR_DESK_TEST_HOOKS", "VEXMOOR_DESK_TRAY_REGKEY", "VEXMOOR_DESK_TRAY_EXE",
                        "VEXMOOR_DESK_ASK_LOG", "VEXMOOR_DESK_QUIET", "VEXMOOR_DESK_ASK_GO"})
    unsetenv(v);
  desk_env_reload();
}

}  // namespace
