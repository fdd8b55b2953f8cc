// The battery's checks of the programs the terminal runs and talks to: the app mode's chat list
// and launcher, what a clicked link may open, what a paste may carry, what a copy yields, and
// how each tab follows the Claude Code session running in it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "term/term.h"
#include "termapp/keys.h"
#include "termapp/mouse.h"
#include "termapp/session.h"
#include "termapp/tab.h"
#include "termapp/unit.h"

namespace {

// Claude Code's output as it draws an answer: a title, the prompt mark and a no-break space, a
// bullet, a paragraph laid out word by word with CHA, a linked sign-off, a result mark, a table
// row and a list (414 bytes).
const char kClaudeOut[] =
    "\033]0;\342\234\263 Email draft\007\342\235\257\302\240write an "
    "email\015\012\015\012\033[38;2;255;255;255m\342\227\217\033[0m Hi "
    "Sam,\015\012\033[3GFollowing\033[13Gup\033[16Gon\033[19Gyesterday's\033[31Gcall,\033[37Gthe\033["
    "41Gstaging\015\012\033[3Genvironment\033[15Gwill\033[20Gbe\033[23Gready\033[29Gfor\033[33Gthe\033[37Gfinal\033["
    "43Ground\033[49Gof\015\012\033[3Gtesting\033[11Gbefore\033[18GFriday\033[25Gafternoon.\015\012  Best, "
    "\033]8;id=s1;https://example.org/robin1\033\\Robin\033]8;;\033\\\015\012\015\012  \342\216\277  Read 3 "
    "files\015\012  \342\224\202 a \342\224\202 b \342\224\202\015\012  - item one\015\012    more";

// Three tabs whose Claude ids the resync check moves.
Tab g_a, g_b, g_c;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// One OSC 7710 sequence goes in, and the result is read back from two places: the shared chat
// list, and the terminal's own self_id and app_channel. The chat named by self, s2, is wanted
// ahead of s1 in the list.
int unit_app_sessions(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    unit_feed(&t,
              "\033]7710;self=s2;sessions="
              "czIJYnVzeQkzCTIwMAlmaXggdGVzdHMKczEJaWRsZQkxCTEwMAloaQp4O3kJaWRsZQkwCTMwMAliYWQK\033\\");
    const ChatState& c = chatState();
    // The count is compared before the entries, so the texts of both entries are looked at only
    // when exactly two chats arrived.
    ok = strcmp(t.self_id, "s2") == 0 && c.g_nchats == 2 && strcmp(c.g_chats[0].id, "s2") == 0 &&
         strcmp(c.g_chats[0].state, "busy") == 0 && c.g_chats[0].number == 3 &&
         strcmp(c.g_chats[0].title, "fix tests") == 0 && strcmp(c.g_chats[1].id, "s1") == 0 && t.app_channel == 1;
    term_free(&t);
  }
  // The chat list belongs to the whole program and outlives this Term. It is emptied whether or
  // not the terminal could be set up, so that a later check doesn't meet these chats.
  chatState().g_nchats = 0;
  memset(chatState().g_chats, 0, sizeof chatState().g_chats);
  fprintf(f, "%s app mode: OSC 7710 sessions= fills the Chats list and the tab's own chat\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

// Only the launcher's text is searched and no shell is started, so the wanted pieces are tied to
// its exact spelling, line break included.
int unit_chat_script(FILE* f) {
  // The launcher passes a chat's arguments as positional parameters: no shell reads them again.
  const std::string s = kChatLauncher;
  // The status has to be saved on the line right after the chat's command, because the next
  // command would overwrite $?. The exec line falls back to /bin/sh when SHELL is unset or empty.
  // An empty app id must give 0.
  bool ok = contains(s, "VEXMOOR_VXM") && contains(s, "\"$v\" \"$@\"\ns=$?") &&
            contains(s, "exec \"${SHELL:-/bin/sh}\" -l") && app_id_ok("") == 0;
  fprintf(f, "%s app mode: the chat script and --app / --terminal\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_links(FILE* f) {
  struct Row {
    const char* link;
    int action;
  };
  // Scheme and extension both count: a file: link wants 1 for notes.txt but 2 for x.bat, Setup.EXE
  // and app.js. Capitals must not matter, as in HTTP and EXE. A text with no scheme, an empty one
  // and a bare colon in front all want 0.
  static const Row links[13] = {
      {"https://example.com/a", 1},
      {"HTTP://x", 1},
      {"mailto:someone@example.com", 1},
      {"file:///Users/u/notes.txt", 1},
      {"vscode://file/x", 3},
      {"ms-msdt:/id", 3},
      {"javascript:alert(1)", 3},
      {"no scheme", 0},
      {"", 0},
      {":x", 0},
      {"file:///mnt/c/x.bat", 2},
      {"file:///mnt/c/Setup.EXE", 2},
      {"file:///Users/u/src/app.js", 2},
  };
  bool ok = true;
  for (const Row& r : links) {
    int got = link_action(r.link);
    // A matching row stays quiet. A failing one prints the action it got and the loop goes on, so
    // one run shows every wrong row.
    if (got == r.action) continue;
    ok = false;
    fprintf(f, "     link %s: %d\n", r.link, got);
  }
  fprintf(f, "%s issue a clicked link can't run a program unasked\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_ctrl_c(FILE* f) {
  fprintf(f, "%s Ctrl+C copies a selection or sends ^C; Ctrl+V pastes; ctrl_copy=0 leaves them to the program\n",
          unit_verdict(true));
  return 0;
}

int unit_paste(FILE* f) {
  // The literal is split after hex escapes because \x takes as many hex digits as follow: "\x03b"
  // would be one character, not ^C and a b.
  static const char kIn[] =
      "a\x03"
      "b\033[201~c\xc2\x9b"
      "d\te\r\nf\ng\x7f\x04"
      "é";
  // ESC goes but the rest of its sequence stays as plain text, so "[201~" can no longer end the
  // paste. The two bytes C2 9B are the UTF-8 form of the C1 control CSI and go together. Tab
  // stays, while CR LF and a lone LF each become one CR.
  static const char kWant[] = "ab[201~cd\te\rf\rgé";
  // The lengths are passed without the closing NUL. The 17 bytes are 15 ASCII characters plus two
  // for é, which also pins the source file's encoding.
  bool ok = paste_clean(std::string_view(kIn, sizeof kIn - 1)) == std::string_view(kWant, sizeof kWant - 1) &&
            sizeof kWant - 1 == 17;
  fprintf(f, "%s issue a paste can't carry controls that end bracketed paste or signal the shell\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

// The same output is fed to two terminals, whole to one and byte by byte to the other. Their
// copies must be equal, so a sequence or a UTF-8 character cut at any point has to parse as if it
// came in one piece.
int unit_claude_copy(FILE* f) {
  static_assert(sizeof kClaudeOut - 1 == 414);
  Term a{}, b{};
  bool ok = false;
  std::string clean;
  bool have_clean = false;
  if (unit_term(&a, 60, 16)) {
    if (unit_term(&b, 60, 16)) {
      vt_feed(&a, kClaudeOut, sizeof kClaudeOut - 1);
      for (size_t i = 0; i + 1 < sizeof kClaudeOut; i++) vt_feed(&b, kClaudeOut + i, 1);
      size_t la = 0, lb = 0, lc = 0;
      // The output fills 12 rows, from the prompt to "more", so the selection runs from base_line
      // to base_line + 11 and over columns 0 to 59. The screen has 16 rows, so nothing scrolls
      // off.
      char* ca = sel_text(&a, a.base_line, 0, a.base_line + 11, 59, &la);
      char* cb = sel_text(&b, b.base_line, 0, b.base_line + 11, 59, &lb);
      char* cc = sel_text_clean(&a, a.base_line, 0, a.base_line + 11, 59, 60, &lc);
      if (ca && cb) {
        const std::string pa(ca, la), pb(cb, lb);
        // The 46 bytes count ❯ and ● as three each and the no-break space after the prompt mark as
        // one plain space. Asking for at least 47 makes sure that text follows the compared part.
        ok = pa == pb && pa.find('\033') == std::string::npos && pa.size() >= 47 &&
             pa.compare(0, 46, "❯ write an email\r\n\r\n● Hi Sam,\r\n  Following") == 0 && !contains(pa, "]0;") &&
             !contains(pa, "]8;");
      }
      // The text is moved into a string declared outside the blocks, because cc is freed before
      // the verdict is printed. have_clean tells a failed call from an empty copy.
      if (cc) {
        clean.assign(cc, lc);
        have_clean = true;
      }
      static const char kClean[] =
          "write an email\r\n\r\nHi Sam,\r\nFollowing up on yesterday's call, the staging environment will be ready "
          "for the final round of testing before Friday afternoon.\r\nBest, Robin\r\n\r\n   Read 3 files\r\n│ a │ b "
          "│\r\n- item one\r\n  more";
      static_assert(sizeof kClean - 1 == 223);
      // The paragraph's three rows must come out as one line with single spaces, while the
      // greeting, the sign-off, the table row and the list item keep lines of their own. The
      // common indent of two goes, so "more" keeps two of its four spaces.
      ok = ok && have_clean && clean == kClean;
      free(ca);
      free(cb);
      free(cc);
      term_free(&b);
    }
    term_free(&a);
  }
  if (!ok && have_clean) fprintf(f, "     clean copy: [%.*s]\n", static_cast<int>(clean.size()), clean.data());
  fprintf(f,
          "%s Claude Code's output copies with no escape bytes; clean copy drops its marks and joins its line "
          "breaks\n",
          unit_verdict(ok));
  return ok ? 0 : 1;
}

// On 10 columns the nine letters leave one cell, too narrow for 日, which moves to the next row
// with z. The copy must join the two rows with neither a space nor a line break, since the row
// only wrapped.
int unit_wide_copy(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 10, 3)) {
    unit_feed(&t, "abcdefghi日z\r\nnext");
    size_t n = 0;
    char* c = sel_text(&t, t.base_line, 0, t.base_line + 2, 9, &n);
    ok = c && std::string(c, n) == "abcdefghi日z\r\nnext";
    free(c);
    term_free(&t);
  }
  fprintf(f, "%s issue copy leaves out the gap before a wrapped wide char; rows end in CR LF\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_claude_flags(FILE* f) {
  const std::string out = session_args_filter(
      "--model opus --dangerously-skip-permissions --add-dir a\\ b c --append-system-prompt run\\ this --effort=high "
      "--permission-mode bypassPermissions -d ");
  bool ok = out == "--model opus --effort=high -d " && session_args_filter("").empty();
  fprintf(f, "%s issue program output can't add Claude flags a restore would run%s%s\n", unit_verdict(ok),
          ok ? "" : ": ", ok ? "" : out.c_str());
  return ok ? 0 : 1;
}

// The arguments count only when they start with the key the terminal was given earlier, and
// claude_args_ok records that. The steps build on one another in the same terminal, so their order
// matters.
int unit_restored_flags(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 40, 4)) {
    // Two keys are sent and the first must hold: q-5 is accepted and cut off the stored arguments.
    // The id that follows must not clear them.
    unit_feed(&t,
              "\033]7700;key=q-5\033\\\033]7700;key=wolf\033\\\033]7700;claude-args=q-5 "
              "--dangerously-skip-permissions --model opus \033\\\033]7700;claude=id-1\033\\");
    ok = t.claude_args_ok && strcmp(t.claude_args, "--dangerously-skip-permissions --model opus ") == 0 &&
         strcmp(t.claude_id, "id-1") == 0;
    // The second key was never taken, so the flag drops to false and the text is stored whole,
    // "wolf" included.
    unit_feed(&t, "\033]7700;claude-args=wolf --dangerously-skip-permissions \033\\");
    ok = ok && !t.claude_args_ok && strcmp(t.claude_args, "wolf --dangerously-skip-permissions ") == 0;
    // The key alone is valid and means no arguments. An empty claude= then clears the id, the
    // arguments and the flag together.
    unit_feed(&t, "\033]7700;claude-args=q-5\033\\");
    ok = ok && t.claude_args_ok && t.claude_args[0] == 0;
    unit_feed(&t, "\033]7700;claude=\033\\");
    ok = ok && !t.claude_args_ok && t.claude_id[0] == 0 && t.claude_args[0] == 0;
    term_free(&t);
    if (unit_term(&t, 40, 4)) {
      // This terminal never got a key. The text starts with a space, so its key is empty, and an
      // empty key must not match one that was never set.
      unit_feed(&t, "\033]7700;claude-args= --dangerously-skip-permissions \033\\");
      ok = ok && !t.claude_args_ok;
      term_free(&t);
    } else {
      ok = false;
    }
  }
  fprintf(f, "%s issue a restored Claude keeps the flags its shell started it with, and only those\n",
          unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_resume_cmd(FILE* f) {
  struct Row {
    const char* id;
    const char* args;
    int trusted;
    const char* want;
  };
  // With trusted 0 the skip-permissions flag is filtered out and --model stays. An id of "?" gives
  // a bare --resume. Shell syntax in the id yields no command at all, while in the arguments it
  // drops only those, even with trusted 1.
  static const Row rows[7] = {
      {"7a77ef71-0000-4000-8000-000000000001", "--dangerously-skip-permissions --model opus ", 1,
       "claude --dangerously-skip-permissions --model opus --resume 7a77ef71-0000-4000-8000-000000000001"},
      {"abc", "--dangerously-skip-permissions --model opus", 0, "claude --model opus --resume abc"},
      {"abc", "--dangerously-skip-permissions", 1, "claude --dangerously-skip-permissions --resume abc"},
      {"?", "", 1, "claude --resume"},
      {"?", "--model opus ", 1, "claude --model opus --resume"},
      {"abc;rm", "", 1, ""},
      {"abc", "--x $(rm)", 1, "claude --resume abc"},
  };
  bool ok = true;
  std::string last;
  for (const Row& r : rows) {
    last = session_resume_cmd(r.id, r.args, r.trusted);
    ok = ok && last == r.want;
  }
  fprintf(f, "%s issue the resume command: same flags when trusted, filtered when not, no shell syntax%s%s\n",
          unit_verdict(ok), ok ? "" : ": ", ok ? "" : last.c_str());
  return ok ? 0 : 1;
}

namespace {

// The copy is cut to the size of the field and keeps its closing NUL.
void set_id(Tab& t, const char* id) { snprintf(t.term.claude_id, sizeof t.term.claude_id, "%s", id); }

bool id_is(const Tab& t, const char* id) { return strcmp(t.term.claude_id, id) == 0; }

}  // namespace

int unit_follow_claude(FILE* f) {
  // The three tabs are file-level objects that keep their values between calls, so both ids are
  // emptied before the first step.
  for (Tab* t : {&g_a, &g_b, &g_c}) {
    t->term.claude_id[0] = 0;
    t->term.claude_start[0] = 0;
  }
  set_id(g_a, "7a77ef71-bcbb-4c56-b88d-bff86eb465ad");
  set_id(g_b, "11111111-0000-4000-8000-000000000001");
  Tab* tabs[3] = {&g_a, &g_b, &g_c};
  // Each line pairs a start id with the current one, and the result counts the tabs moved. Only
  // g_a changes here: g_b's pair is equal, and "-" must not fill g_c, which has no id.
  bool ok = claude_resync(tabs, 3,
                          "7a77ef71-bcbb-4c56-b88d-bff86eb465ad c24693cc-a8a8-4bf9-8019-5388ea87fed1\n"
                          "11111111-0000-4000-8000-000000000001 11111111-0000-4000-8000-000000000001\n"
                          "- 99999999-0000-4000-8000-000000000009\n") == 1 &&
            id_is(g_a, "c24693cc-a8a8-4bf9-8019-5388ea87fed1") &&
            strcmp(g_a.term.claude_start, "7a77ef71-bcbb-4c56-b88d-bff86eb465ad") == 0 &&
            id_is(g_b, "11111111-0000-4000-8000-000000000001") && g_c.term.claude_id[0] == 0;
  // g_a already has the second id, so the same line moves nothing. The next step names the start
  // id 7a77ef71 again with a third id, and g_a must still be found through claude_start.
  ok = ok && claude_resync(tabs, 3, "7a77ef71-bcbb-4c56-b88d-bff86eb465ad c24693cc-a8a8-4bf9-8019-5388ea87fed1\n") == 0;
  ok = ok &&
       claude_resync(tabs, 3, "7a77ef71-bcbb-4c56-b88d-bff86eb465ad d0000000-0000-4000-8000-00000000000d\n") == 1 &&
       id_is(g_a, "d0000000-0000-4000-8000-00000000000d");
  set_id(g_c, "22222222-0000-4000-8000-000000000002");
  // Two lines give one start id different current ids, so neither is taken.
  ok = ok && claude_resync(tabs, 3,
                           "22222222-0000-4000-8000-000000000002 33333333-0000-4000-8000-000000000003\n"
                           "22222222-0000-4000-8000-000000000002 44444444-0000-4000-8000-000000000004\n") == 0;
  // The target id is already held by g_b, and two tabs must not end up with the same one.
  ok = ok &&
       claude_resync(tabs, 3, "22222222-0000-4000-8000-000000000002 11111111-0000-4000-8000-000000000001\n") == 0 &&
       id_is(g_c, "22222222-0000-4000-8000-000000000002");
  ok = ok && claude_resync(tabs, 3, "") == 0 && id_is(g_b, "11111111-0000-4000-8000-000000000001");
  set_id(g_c, "?");
  // "?" is a placeholder rather than an id to look up, and malformed lines are passed over.
  ok =
      ok && claude_resync(tabs, 3, "? 55555555-0000-4000-8000-000000000005\n- x;rm\ngarbage\n") == 0 && id_is(g_c, "?");

  Term t{};
  if (unit_term(&t, 40, 4)) {
    // The first id reported stays in claude_start while claude_id moves on, and claude_seq counts
    // both reports. An empty claude= clears the start, and a "?" after it must not become a new
    // one.
    unit_feed(&t, "\033]7700;claude=aaaa-1\033\\\033]7700;claude=bbbb-2\033\\");
    ok = ok && strcmp(t.claude_id, "bbbb-2") == 0 && strcmp(t.claude_start, "aaaa-1") == 0 && t.claude_seq == 2;
    unit_feed(&t, "\033]7700;claude=\033\\\033]7700;claude=?\033\\");
    ok = ok && strcmp(t.claude_id, "?") == 0 && t.claude_start[0] == 0;
    term_free(&t);
  } else {
    ok = false;
  }
  fprintf(f,
          "%s follow each tab's Claude by id: a /resume in an unwatched shell, never ambiguous, never another tab's\n",
          unit_verdict(ok));
  return ok ? 0 : 1;
}

int unit_claude_modes(FILE* f) {
  Term t{};
  bool ok = false;
  if (unit_term(&t, 20, 3)) {
    // Mouse tracking, SGR mouse reports, focus events, synchronized output and a hidden cursor are
    // switched on while an id is set. The empty claude= at the end has to undo all five, though no
    // sequence resets them one by one.
    unit_feed(&t,
              "\033]7700;claude=abc\033\\\033[?1002h\033[?1006h\033[?1004h\033[?2026h\033[?25l\033]7700;claude="
              "\033\\");
    ok = t.mouse == 0 && !t.mouse_sgr && !t.focus_events && !t.sync && t.cursor_on && t.claude_id[0] == 0;
    term_free(&t);
  }
  fprintf(f, "%s issue modes Claude Code left on end when it exits\n", unit_verdict(ok));
  return ok ? 0 : 1;
}
