// Keys, paste, dropped paths, labels and handed-over data: tables of the byte forms, and the
// bytes real programs on ptys and pipes receive (windowless tabs).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "harness/harness.h"
#include "platgui/events.h"
#include "render/panel.h"
#include "render/views.h"
#include "termapp/config.h"
#include "termapp/keys.h"
#include "termapp/label.h"
#include "termapp/panel_tabs.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/window.h"
#include "tabs_fixture_test.h"

namespace {

using namespace plat;

// One row of the key table: virtual key, modifier mask, application cursor mode and the exact
// bytes expected. The bytes are a std::string because some keys send a single NUL, which a
// comparison of C strings would take for nothing at all.
struct KeyCase {
  int vk, mods;
  bool app_cursor;
  std::string bytes;
};

// Modified keys carry one plus the modifier bits as a parameter, with Shift worth 1, Alt 2 and
// Ctrl 4: Ctrl+Alt+Right gives 7 and Ctrl+Shift+Alt+F12 gives 8. Application cursor mode changes
// plain Up from ESC [ A to ESC O A, but Shift+Up keeps the same form in both modes.
TEST(KeyBytes, TableOfForms) {
  const int S = KEY_SHIFT, A = KEY_ALT, C = KEY_CTRL;
  // Some rows break the general pattern on purpose. Delete with Alt alone or Ctrl alone sends ESC
  // d, yet with Ctrl+Alt it goes back to the numbered form. The function key numbers have gaps, so
  // F5 is 15 but F6 is 17. The NUL rows need std::string(1, '\0'), since a "\0" literal would make
  // an empty string, and an empty string here means the key gives no bytes.
  const std::vector<KeyCase> cases = {
      {VK_UP, 0, false, "\033[A"},
      {VK_UP, 0, true, "\033OA"},
      {VK_UP, S, false, "\033[1;2A"},
      {VK_UP, S, true, "\033[1;2A"},
      {VK_RIGHT, C | A, false, "\033[1;7C"},
      {VK_HOME, 0, false, "\033[H"},
      {VK_END, 0, true, "\033OF"},
      {VK_F1, 0, true, "\033OP"},
      {VK_F1, 0, false, "\033OP"},
      {VK_F1, C, false, "\033[1;5P"},
      {VK_F4, S, false, "\033[1;2S"},
      {VK_F5, 0, false, "\033[15~"},
      {VK_F5, S, false, "\033[15;2~"},
      {VK_F5 + 1, 0, false, "\033[17~"},
      {VK_F5 + 6, 0, false, "\033[23~"},
      {VK_F12, C | S | A, false, "\033[24;8~"},
      {VK_DELETE, A, false, "\033d"},
      {VK_DELETE, C, false, "\033d"},
      {VK_DELETE, C | A, false, "\033[3;7~"},
      {VK_DELETE, C | S, false, "\033[3;6~"},
      {VK_DELETE, S, false, "\033[3;2~"},
      {VK_DELETE, 0, false, "\033[3~"},
      {VK_INSERT, 0, false, "\033[2~"},
      {VK_PRIOR, A, false, "\033[5;3~"},
      {VK_NEXT, 0, false, "\033[6~"},
      {VK_BACK, C, false, "\x17"},
      {VK_BACK, C | A, false, "\x17"},
      {VK_BACK, A, false, "\033\x7f"},
      {VK_BACK, 0, false, "\x7f"},
      {VK_TAB, S, false, "\033[Z"},
      {VK_TAB, 0, false, "\t"},
      {VK_RETURN, S, false, "\033\r"},
      {VK_RETURN, A, false, "\033\r"},
      {VK_RETURN, 0, false, "\r"},
      {VK_ESCAPE, A, false, "\033"},
      {VK_SPACE, C, false, std::string(1, '\0')},
      {VK_SPACE, 0, false, ""},
      {'2', C, false, std::string(1, '\0')},
      {'2', C | A, false, ""},
      {'6', C, false, "\x1e"},
      {VK_OEM_2, C, false, "\x1f"},
      {'A', C, false, ""},
      {'X', A, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_bytes(c.vk, c.mods, c.app_cursor), c.bytes) << "key " << c.vk << " mods " << c.mods;
}

// Letters map to their place in the alphabet, 1 to 26. A key without a control character gives -1
// and not 0, because 0 is itself a byte that a key such as Ctrl+2 sends.
TEST(KeyBytes, ControlCharacters) {
  EXPECT_EQ(ctrl_char('A'), 1);
  EXPECT_EQ(ctrl_char('C'), 3);
  EXPECT_EQ(ctrl_char('Z'), 26);
  EXPECT_EQ(ctrl_char(VK_OEM_4), 0x1B);
  EXPECT_EQ(ctrl_char(VK_OEM_5), 0x1C);
  EXPECT_EQ(ctrl_char(VK_OEM_6), 0x1D);
  EXPECT_EQ(ctrl_char('1'), -1);
  EXPECT_EQ(ctrl_char(VK_UP), -1);
}

// SDL names a letter key by its lowercase character while virtual keys use the uppercase one, so
// 'a' must become 'A'. Digits keep their value, and punctuation moves to the OEM codes that the
// control character lookup expects.
TEST(KeyBytes, SdlKeysOntoVirtualKeys) {
  const std::pair<int, int> cases[] = {
      {'a', 'A'},      {'z', 'Z'},        {'5', '5'},     {'/', VK_OEM_2}, {'[', VK_OEM_4}, {'\\', VK_OEM_5},
      {']', VK_OEM_6}, {'\r', VK_RETURN}, {'\t', VK_TAB}, {'\b', VK_BACK}, {27, VK_ESCAPE}, {' ', VK_SPACE},
  };
  for (auto [sdl, vk] : cases) EXPECT_EQ(guiVirtualKey(sdl), vk) << sdl;
}

// CR LF and a lone LF each become one CR, the byte Enter sends, so a blank line survives as two
// CRs. Control bytes other than tab are removed. With ESC gone, a colour sequence stays behind as
// the plain text "[31m", and pasted text cannot carry the sequence that ends a bracketed paste. C1
// controls go too (C2 85, C2 9F), while C2 A0, just past their range, must stay.
TEST(Paste, CleaningTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\nc", "a\rb\rc"},
      {"a\rb", "a\rb"},
      {"a\r\n\r\nb", "a\r\rb"},
      {"tab\there", "tab\there"},
      {"esc\033[31mred\a!", "esc[31mred!"},
      {"del\x7fok", "delok"},
      {"nel\xc2\x85x", "nelx"},
      {"c1 \xc2\x9f end", "c1  end"},
      {"keep \xc2\xa0 and \xc3\xa9", "keep \xc2\xa0 and \xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(paste_clean(in), out) << in;
}

// One dropped path, the kind of tab it lands in, the text to be typed, and the expected return
// value: 1 when quotes were put around the path, 0 when it is typed as it stands.
struct PathCase {
  std::string path;
  int kind;
  std::string typed;
  int quoted;
};

TEST(DroppedPath, QuotingTable) {
  // Inside single quotes a POSIX shell has no escape, so a quote in the name closes the string,
  // adds \' and opens it again. PowerShell doubles the quote instead. A backslash forces quotes
  // for a shell but is an ordinary character for PowerShell. Characters such as + @ % = : need no
  // quotes, while bytes beyond ASCII get them.
  const std::vector<PathCase> cases = {
      {"/home/me/a.txt", KIND_SHELL, "/home/me/a.txt", 0},
      {"/home/me/My File.txt", KIND_SHELL, "'/home/me/My File.txt'", 1},
      {"/tmp/it's", KIND_SHELL, "'/tmp/it'\\''s'", 1},
      {"/tmp/a;rm -rf x", KIND_SHELL, "'/tmp/a;rm -rf x'", 1},
      {"/tmp/$(id)", KIND_SHELL, "'/tmp/$(id)'", 1},
      {"/tmp/back\\slash", KIND_SHELL, "'/tmp/back\\slash'", 1},
      {"/tmp/x+y@z%1,2=3:4", KIND_SHELL, "/tmp/x+y@z%1,2=3:4", 0},
      {"/tmp/caf\xc3\xa9", KIND_SHELL, "'/tmp/caf\xc3\xa9'", 1},
      {"/tmp/a b", KIND_CMD, "'/tmp/a b'", 1},
      {"/tmp/it's", KIND_POWERSHELL, "'/tmp/it''s'", 1},
      // PowerShell takes the curly quotes for quotes as well.
      {"/tmp/\xe2\x80\x98x\xe2\x80\x99", KIND_POWERSHELL, "'/tmp/\xe2\x80\x98\xe2\x80\x98x\xe2\x80\x99\xe2\x80\x99'",
       1},
      {"/tmp/\xe2\x80\x9b", KIND_POWERSHELL, "'/tmp/\xe2\x80\x9b\xe2\x80\x9b'", 1},
      {"/tmp/back\\slash", KIND_POWERSHELL, "/tmp/back\\slash", 0},
      {"", KIND_SHELL, "", 0},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(dropped_path(c.path, c.kind, &out, 2096), c.quoted) << c.path;
    EXPECT_EQ(out, c.typed) << c.path;
  }
}

// The limit covers the quotes as well: cutting the finished text at its end would lose the closing
// quote and leave the shell waiting for more input.
TEST(DroppedPath, LongPathsAreCutWithTheQuoteKept) {
  std::string out;
  dropped_path("/" + std::string(100, 'x') + " y", KIND_SHELL, &out, 40);
  // The path is 103 bytes and its blank forces quotes, so with a limit of 40 the result may be at
  // most 35 bytes, both quotes included.
  EXPECT_LE(out.size(), 40u - 6 + 1);
  EXPECT_EQ(out.front(), '\'');
  EXPECT_EQ(out.back(), '\'');
  dropped_path("/" + std::string(100, 'x'), KIND_SHELL, &out, 40);
  // Without quotes the same limit leaves 39 bytes of text.
  EXPECT_EQ(out.size(), 39u);
  // A cut never splits a character.
  std::string accents;
  // Thirty two-byte characters make 60 bytes, far over the limit of 21, so the cut has to fall
  // somewhere among them.
  for (int i = 0; i < 30; i++) accents += "\xc3\xa9";
  dropped_path("/" + accents, KIND_SHELL, &out, 21);
  EXPECT_EQ(out.back(), '\'');
  // The byte before the closing quote must end a character (0xA9); a 0xC3 there would be a first
  // half left alone.
  EXPECT_NE(static_cast<unsigned char>(out[out.size() - 2]), 0xC3);
}

// An empty host and localhost both mean this machine; another host's path would name the wrong
// file here, so it is skipped. An entry with %00 is refused whole, as a NUL would cut the path
// short. Comment and blank lines are passed over, and the last entry counts even without a line
// ending.
TEST(UriList, LocalFilesOnly) {
  auto p = uri_list_paths(
      "# a comment\r\nfile:///tmp/My%20File.txt\r\nfile://localhost/srv/x\r\nhttps://a.example/x\r\n"
      "file://otherhost/etc/passwd\r\nfile:///tmp/nul%00x\r\n\r\nfile:///last");
  EXPECT_EQ(p, (std::vector<std::string>{"/tmp/My File.txt", "/srv/x", "/last"}));
}

// Assignments, wrapper words and options are passed over until a word can be the program, so a
// line of nothing else gives an empty name. The .exe ending goes only when something stands before
// it: "ab.exe" becomes "ab" but ".exe" stays.
TEST(CommandProgram, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"sleep 30", "sleep"},
      {"FOO=1 BAR=2 make -j4", "make"},
      {"env -i exec command git status", "git"},
      {"/usr/bin/python3 x.py", "python3"},
      {"'/opt/my tools/run' a", "run"},
      {"\"C:\\Tools\\node.exe\" x", "node"},
      {"x.exe", "x"},
      {".exe", ".exe"},
      {"ab.exe", "ab"},
      {"  \t ls", "ls"},
      {"-x --y", ""},
      {"A=1", ""},
      {"", ""},
  };
  for (auto [line, prog] : cases) EXPECT_EQ(command_program(line), prog) << line;
  // The last component has 100 characters and is cut to 63.
  EXPECT_EQ(command_program(("/" + std::string(100, 'p')).c_str()).size(), 63u);
}

// Works on a bare Tab with no program behind it, so the fields that the label depends on are
// written by hand between the checks.
TEST(TabLabel, FolderAndProgram) {
  auto* t = new Tab();
  ASSERT_TRUE(term_init(&t->term, 20, 5));
  // The terminal's cwd wins over the tab's folder, and "wsl" stands in when both are empty. With
  // no program name, cmd_seen decides between "<new>" and "term".
  struct Case {
    const char* cwd;
    const char* folder;
    const char* last_cmd;
    int cmd_seen;
    const char* label;
  };
  const Case cases[] = {
      {"/home/me/work", "", "", 0, "work:<new>"},
      {"/home/me/work/", "", "sleep 30", 1, "work:sleep"},
      {"", "/srv/site", "", 1, "site:term"},
      {"", "", "", 0, "wsl:<new>"},
      {"/", "", "", 0, "/:<new>"},
      {"C:\\Users\\me", "", "vim x", 1, "me:vim"},
  };
  for (const auto& c : cases) {
    snprintf(t->term.cwd, sizeof t->term.cwd, "%s", c.cwd);
    snprintf(t->folder, sizeof t->folder, "%s", c.folder);
    snprintf(t->term.last_cmd, sizeof t->term.last_cmd, "%s", c.last_cmd);
    t->term.cmd_seen = c.cmd_seen;
    EXPECT_EQ(tab_label(t, 255), c.label) << c.cwd << "|" << c.folder;
    EXPECT_EQ(window_title(t), std::string(c.label) + " — vexmoor");
  }
  // ":" and the program only while the label stays below the capacity.
  snprintf(t->term.cwd, sizeof t->term.cwd, "/abcdef");
  snprintf(t->term.last_cmd, sizeof t->term.last_cmd, "sleep 1");
  char16_t buf[16];
  // "abcdef" and ":sleep" are 6 units each. Their sum of 12 is not below a capacity of 12, so the
  // program is left out; at 13 both fit together with the terminating zero.
  EXPECT_EQ(tab_label_fit(t, buf, 12, 0), 6);
  EXPECT_EQ(std::u16string(buf), u"abcdef");
  EXPECT_EQ(tab_label_fit(t, buf, 13, 0), 12);
  EXPECT_EQ(std::u16string(buf), u"abcdef:sleep");

  // A chat: its title from the chat list, cut to the columns with an ellipsis; else its id.
  snprintf(t->spec, sizeof t->spec, "vxm:");
  snprintf(t->term.self_id, sizeof t->term.self_id, "c42");
  // The chat list is shared by the whole process, so its count is put back at the end for the
  // tests that follow.
  const int saved = chatState().g_nchats;
  chatState().g_nchats = 1;
  snprintf(chatState().g_chats[0].id, sizeof chatState().g_chats[0].id, "c42");
  snprintf(chatState().g_chats[0].title, sizeof chatState().g_chats[0].title, "Fix the build");
  EXPECT_EQ(tab_label(t, 255), "Fix the build");
  // Cut to 5 units and the last replaced: "Fix t" becomes "Fix …".
  EXPECT_EQ(tab_label(t, 5), "Fix …");
  chatState().g_chats[0].title[0] = 0;
  EXPECT_EQ(tab_label(t, 255), "c42");
  // A chat that has no id yet (before its first sign-in) is still named.
  t->term.self_id[0] = 0;
  EXPECT_EQ(tab_label(t, 255), "vxm");
  chatState().g_nchats = saved;
  // Pairs with term_init and must come before the delete, because the terminal lives inside the
  // Tab.
  term_free(&t->term);
  delete t;
}

// Windowless tabs whose programs record what they read.
class Input : public WindowlessTabs {
 protected:
  void SetUp() override {
    WindowlessTabs::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // setup would go on with a missing environment.
    if (HasFatalFailure()) return;
    vxm = env->root() + "/rec-vxm";
    // Stands in for the chat program: it announces itself, then exec turns the shell into a cat
    // that copies all of its input to a file until the input closes. The unnamed stream closes at
    // the end of the statement, so the script is complete before anything can run it.
    std::ofstream(vxm) << "#!/bin/sh\necho vxm-ready\nexec cat > \"$REC/input\"\n";
    std::filesystem::permissions(vxm, std::filesystem::perms::owner_all);
    env->set("VEXMOOR_VXM", vxm);
    start_env();
  }
  /// A sh tab that records its first `n` raw input bytes in `file`.
  Tab* recorder(const std::string& file, int n) {
    // Raw mode comes first, or the terminal would turn CR into LF and hold input back until a line
    // ends. The .ready file appears only after that, which tells the test it may type. head stops
    // after `n` bytes, so `n` has to be the exact length expected.
    std::string cmd = "stty raw -echo; : > " + file + ".ready; head -c " + std::to_string(n) + " > " + file;
    Tab* t = add(tab_create_ex(env->root().c_str(), 0, KIND_CMD, cmd.c_str(), nullptr, nullptr, 0));
    EXPECT_TRUE(t);
    EXPECT_TRUE(until([&] { return std::filesystem::exists(file + ".ready"); }));
    return t;
  }
  std::string vxm;
};

TEST_F(Input, HandedOverTextIsTypedWithCarriageReturns) {
  const std::string out = env->root() + "/typed";
  // Nine bytes: "echo hi" and its carriage return make 8, and the "!" sent on its own is the last.
  Tab* t = recorder(out, 9);
  ASSERT_TRUE(t);
  // The data's own trailing zero is not typed; line feeds become carriage returns.
  const char data[] = "echo hi\n";
  EXPECT_EQ(copydata(kCopyText, data, sizeof data), 1);
  EXPECT_EQ(copydata(kCopyText, "!", 1), 1);
  ASSERT_TRUE(until([&] { return slurp(out).size() >= 9; }));
  EXPECT_EQ(slurp(out), "echo hi\r!");
  // Unknown codes and commands, and captures without a device, are not handled.
  EXPECT_EQ(copydata(0x12345678, "x", 1), 0);
  EXPECT_EQ(copydata(kCopyCommand, "nosuchcommand", 13), 0);
  EXPECT_EQ(copydata(kCopyCommand, "newtab2", 7), 0);
  EXPECT_EQ(copydata(kCopySnap, "/tmp/x.bmp", 10), 0);
}

TEST_F(Input, HandedOverTextIsTakenWhole) {
  // A pipe message holds up to 60000 bytes: none of it is cut off.
  const std::string out = env->root() + "/long";
  Tab* t = recorder(out, 20000);
  ASSERT_TRUE(t);
  std::string data(20000, 'x');
  // Marks at an inner position and at the very end, so that a lost or shifted stretch shows up
  // among otherwise equal bytes.
  data[4094] = 'y';
  data[19999] = 'z';
  EXPECT_EQ(copydata(kCopyText, data.data(), data.size()), 1);
  ASSERT_TRUE(until([&] { return slurp(out).size() >= 20000; }));
  std::string got = slurp(out);
  EXPECT_EQ(got, data);
}

TEST_F(Input, NoTabTakesNoText) { EXPECT_EQ(copydata(kCopyText, "x", 1), 0); }

TEST_F(Input, PasteIsBracketedWhenAskedAndKeysFollowTheModes) {
  const std::string out = env->root() + "/paste";
  // The parts in the order they are typed: the bracketed paste, Up in application mode, x with Alt
  // as an ESC prefix, an emoji as its plain UTF-8 bytes, and Up in normal mode.
  const std::string want = std::string("\033[200~a\rb\033[201~") + "\033OA" + "\033x" + "\xf0\x9f\x98\x80" + "\033[A";
  Tab* t = recorder(out, int(want.size()));
  ASSERT_TRUE(t);
  // The recording program never asks for a mode itself, so the test sets the terminal's mode
  // fields directly.
  t->term.bracketed = 1;
  paste_wide("a\nb");
  t->term.bracketed = 0;
  t->term.app_cursor = 1;
  EXPECT_EQ(handle_keydown(VK_UP, 0), 1);
  handle_text("x", 1);
  handle_text("\xf0\x9f\x98\x80", 0);
  t->term.app_cursor = 0;
  t->term.view = 3;  // typing returns the view to the live screen
  EXPECT_EQ(handle_keydown(VK_UP, 0), 1);
  EXPECT_EQ(t->term.view, 0);
  // Letters are typed text, not keys.
  EXPECT_EQ(handle_keydown('Q', 0), 0);
  ASSERT_TRUE(until([&] { return slurp(out).size() >= want.size(); }));
  EXPECT_EQ(slurp(out), want);
}

// While a mini view has the keys, paging keys page it; they reach the tab's program again after.
TEST_F(Input, PagingKeysPageTheMiniViewThatHasTheKeys) {
  const std::string out = env->root() + "/paging";
  // Only the final Page Down reaches the program, and ESC [ 6 ~ is four bytes.
  Tab* t = recorder(out, 4);
  ASSERT_TRUE(t);
  panel_tabs_install();
  const int slot = term::chrome_tv_open_tab(t->id);
  ASSERT_GE(slot, 2);
  term::TabView& v = term::viewsState().g_tvs[slot];
  v.r.h = 9;
  term::viewsState().g_cutie_focus_id = t->id;
  struct Step {
    int vk, scroll;
  } steps[] = {{VK_PRIOR, 6}, {VK_PRIOR, 12}, {VK_NEXT, 6}, {VK_HOME, INT_MAX}, {VK_END, 0}, {VK_NEXT, 0}};
  for (const Step& st : steps) {
    // The result is 1 even when the scroll cannot move; any key that leaked through would spoil
    // the recorded bytes checked below.
    EXPECT_EQ(handle_keydown(st.vk, 0), 1);
    EXPECT_EQ(v.scroll, st.scroll) << st.vk;
  }
  term::viewsState().g_cutie_focus_id = 0;
  EXPECT_EQ(handle_keydown(VK_NEXT, 0), 1);
  ASSERT_TRUE(until([&] { return slurp(out).size() >= 4; }));
  EXPECT_EQ(slurp(out), "\033[6~");
  term::chrome_tv_close_slot(slot);
  term::panelState().g_panel_source = nullptr;
}

TEST_F(Input, DroppedFilesTypedIntoAShellAsOnePaste) {
  const std::string out = env->root() + "/drop";
  // Both paths share one pair of paste markers. Each is quoted on its own and followed by a blank,
  // so further typing starts a new word.
  const std::string want = "\033[200~/tmp/a.txt '/tmp/My File.txt' \033[201~";
  Tab* t = recorder(out, int(want.size()));
  ASSERT_TRUE(t);
  t->term.bracketed = 1;
  // A shell tab does not take attachments: 0 tells the caller to type the path instead, and
  // nothing is written yet.
  EXPECT_EQ(direct_attach("/tmp/a.txt"), 0);
  paste_hdrop({"/tmp/a.txt", "/tmp/My File.txt"});
  ASSERT_TRUE(until([&] { return slurp(out).size() >= want.size(); }));
  EXPECT_EQ(slurp(out), want);
}

TEST_F(Input, DroppedFilesGoToARunningChatAsEscapes) {
  Tab* t = add(tab_create_ex(nullptr, 0, KIND_SHELL, "vxm:", nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->piped, 1);
  paste_hdrop({"/tmp/a.txt", "/tmp/My File.txt"});
  // Too long to send: dropped, nothing typed either.
  EXPECT_EQ(direct_attach("/" + std::string(3200, 'x')), 1);
  EXPECT_EQ(direct_attach(""), 1);
  // One escape for each of the two dropped files, ended by BEL. The refused paths add nothing.
  const std::string want = "\033]7721;L3RtcC9hLnR4dA==\a\033]7721;L3RtcC9NeSBGaWxlLnR4dA==\a";
  const std::string in = rec + "/input";
  ASSERT_TRUE(until([&] { return slurp(in).size() >= want.size(); }));
  // The expected length has already arrived; the pause gives unwanted extra bytes time to show up,
  // since cat goes on recording where head would have stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(in), want);
}

TEST_F(Input, PastedPictureIsSavedAsItCame) {
  // The run of zeros proves that the picture is written by its length and not up to the first NUL.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\0') + "end";
  std::string path = save_pasted_png(png);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path().string(), cfgState().g_cfg_dir + "/pasted");
  std::string name = std::filesystem::path(path).filename().string();
  // The name is 8 characters, a dash, 6 more, a dash, 3 more and ".png": 8 + 1 + 6 + 1 + 3 + 4 =
  // 23.
  EXPECT_EQ(name.size(), 23u) << name;
  EXPECT_EQ(name.substr(8, 1), "-");
  EXPECT_EQ(name.substr(15, 1), "-");
  EXPECT_EQ(name.substr(19), ".png");
  EXPECT_EQ(slurp(path), png);
}

}  // namespace
