// A chat tab on its own: the transcript the box's events build, the lines each block shows, the
// keys of the input and the transcript, the slash commands and the session menu. Events are
// handed to the view as the link's reader would; the back end is never reached.
#include <gtest/gtest.h>

#include "chat.h"
#include "tuiworld_test.h"

namespace vxm {
namespace {

// One event as a table row writes it. The fields stand in the order of use, so a row may leave out
// the trailing ones: without the last one the event counts as live, not replayed.
struct ev {
  std::string kind;
  frameKeys keys;
  std::string payload;
  bool replay = false;
};

// The payload of a "step" event, in the JSON that parseStep reads. dump() escapes line breaks and
// control characters, so text may hold either and still arrives whole. The input is always empty
// here; a test that needs one builds its own JSON.
std::string step(const std::string& type, const std::string& name, const std::string& text) {
  return nlohmann::json{{"type", type}, {"name", name}, {"input", ""}, {"text", text}}.dump();
}

// The blocks as "U:text", "T:text", "D:draft", "W:tool name=out" (running "W*"), "N:", "E:".
std::string summary(const chatView& v) {
  std::string out;
  for (const auto& b : v.blocks) {
    if (!out.empty()) out += "|";
    switch (b.kind) {
      case blockUser: out += "U:" + b.text; break;
      // A hold that is not empty follows a "~": the draft "maybe so" overtaken by the text "may"
      // reads "T:may~maybe so".
      case blockText: out += (b.draft ? "D:" : "T:") + b.text + (b.hold.empty() ? "" : "~" + b.hold); break;
      case blockTool: out += std::string(b.running ? "W*:" : "W:") + b.name + "=" + b.out; break;
      case blockNote: out += "N:" + b.text; break;
      case blockError: out += "E:" + b.text; break;
    }
  }
  return out;
}

// A world with a single chat tab whose view the test also holds, so the view outlives its tab when
// a test closes it. open() is never called: there is no link, and events go straight into the
// view.
struct chatWorld : tuiWorld {
  std::shared_ptr<chatView> v;
  explicit chatWorld(std::string id = "c1", int w = 100, int h = 30) : tuiWorld(w, h) {
    v = std::make_shared<chatView>(*app, id);
    // A view starts out opening, and in that state send() only queues into `pending`. Cleared with
    // no link, it makes send() answer "not connected" instead.
    v->opening = false;
    app->addTab(tuiTab{tabChat, id, "chat", v});
  }
  // Goes through event() rather than a queue, so the blocks are up to date on return, and the
  // selection is checked against the new block count after each event.
  void feed(const std::vector<ev>& events) {
    for (const auto& e : events) v->event(tuiEvent{e.kind, e.keys, e.payload, e.replay});
  }
  void key(keyKind k, int32_t r = 0) { app->key(tKey{k, r, {}}); }
  // One key per byte, so the text must be ASCII; a two-byte UTF-8 character would arrive as two
  // runes.
  void type(std::string_view s) {
    for (char c : s) key(keyRune, c);
  }
};

// What each event does depends on turnStart, the index of the turn's user block. In the
// "superseded" row the second turn starts at block 2; blocks 3 and 5 are reply text and go, while
// the tool at 4 stays, as does the first turn's text at 1. In the deploy row the resumption cuts
// the blocks back to turnStart + 1 = 1, which leaves just the question.
TEST(TuiChatView, EventsBuildTheTranscript) {
  struct {
    const char* name;
    std::vector<ev> events;
    std::string blocks;
    // A replayed turn-begin sets turnOpen but leaves busy alone, so a replayed turn reads false.
    // The live status "resumed" turns it true only because turnOpen is still set.
    bool busy;
    // A live turn-begin clears this text, and so does a live turn-end that closes the turn. A
    // deploy pause returns before that point, which is why its note is still there at the end of
    // the row.
    std::string ladder;
  } cases[] = {
      {"a turn", {{"turn-begin", {}, "  hi \n"}, {"text", {}, "hel"}, {"text", {}, "lo"}}, "U:hi|T:hello", true, ""},
      {"the model's note and no error on ok",
       {{"turn-begin", {}, "hi"},
        {"text", {}, "x"},
        {"turn-end", {{"status", "ok"}, {"model", "m1"}, {"model_reason", "fast"}}, ""}},
       "U:hi|T:x|N:Answered by m1. fast",
       false,
       ""},
      {"a failed turn without a message",
       {{"turn-begin", {}, "hi"}, {"turn-end", {{"status", "failed"}, {"reason", "cap"}}, ""}},
       "U:hi|E:turn ended: cap",
       false,
       ""},
      {"a turn that ended without a reason says its status",
       {{"turn-begin", {}, "hi"}, {"turn-end", {{"status", "done"}}, ""}},
       "U:hi|E:turn ended: done",
       false,
       ""},
      {"turn-end with no keys at all", {{"turn-begin", {}, "hi"}, {"turn-end", {}, ""}}, "U:hi", false, ""},
      {"text after a draft keeps the draft on hold until the end",
       {{"turn-begin", {}, "hi"}, {"draft", {}, "maybe so"}, {"text", {}, "may"}},
       "U:hi|T:may~maybe so",
       true,
       ""},
      {"the hold ends with the turn",
       {{"turn-begin", {}, "hi"}, {"draft", {}, "maybe"}, {"text", {}, "yes"}, {"turn-end", {{"status", "ok"}}, ""}},
       "U:hi|T:yes",
       false,
       ""},
      {"a dropped draft",
       {{"turn-begin", {}, "hi"}, {"draft", {}, "maybe"}, {"draft", {{"state", "drop"}}, ""}},
       "U:hi",
       true,
       "checking this answer"},
      {"replayed drafts are not shown", {{"draft", {}, "maybe", true}}, "", false, ""},
      {"a tool step runs until its result",
       {{"turn-begin", {}, "hi"}, {"step", {}, step("tool_use", "read", "")}},
       "U:hi|W*:read=",
       true,
       ""},
      {"the result of a replayed step finds the step without one",
       {{"turn-begin", {}, "hi", true},
        {"step", {}, step("tool_use", "read", ""), true},
        {"step", {}, step("tool_result", "", "out")}},
       "U:hi|W:read=out",
       false,
       ""},
      {"unreadable steps, unknown kinds and a status without a phase change nothing",
       {{"turn-begin", {}, "hi"}, {"step", {}, "{not json"}, {"wobble", {}, "x"}, {"status", {{"msg", "m"}}, ""}},
       "U:hi",
       true,
       ""},
      {"superseded drops only this turn's reply text",
       {{"turn-begin", {}, "one"},
        {"text", {}, "a"},
        {"turn-end", {{"status", "ok"}}, ""},
        {"turn-begin", {}, "two"},
        {"text", {}, "b"},
        {"step", {}, step("tool_use", "t", "")},
        {"text", {}, "c"},
        {"superseded", {}, ""}},
       "U:one|T:a|U:two|W*:t=",
       true,
       ""},
      {"a deploy pause keeps the turn; its resumption drops the partial reply",
       {{"turn-begin", {}, "hi"},
        {"text", {}, "part"},
        {"turn-end", {{"status", "paused"}, {"reason", "deploy"}, {"resume", "1"}, {"model", "m"}}, ""},
        {"turn-begin", {{"resumed", "deploy"}, {"continued", "0"}}, "hi"}},
       "U:hi",
       true,
       ""},
      {"the pause's note",
       {{"turn-begin", {}, "hi"},
        {"turn-end", {{"status", "paused"}, {"reason", "deploy"}, {"resume", "1"}, {"continue", "1"}}, ""}},
       "U:hi",
       true,
       "Vexmoor is updating; your turn continues where it left off once it is back"},
      {"an ERR while attached",
       {{"turn-begin", {}, "hi"}, {"error", {}, "box said no"}},
       "U:hi|E:box said no",
       false,
       ""},
      {"a dead chat",
       {{"turn-begin", {}, "hi"}, {"dead", {{"reason", "gone"}}, ""}},
       "U:hi|E:this chat stopped: gone",
       false,
       ""},
      {"a replayed turn is not running",
       {{"turn-begin", {}, "hi", true}, {"text", {}, "x", true}},
       "U:hi|T:x",
       false,
       ""},
      {"after a reconnect's replay an open turn runs again",
       {{"turn-begin", {}, "hi", true},
        {"text", {}, "x", true},
        {"status", {{"phase", "resumed"}, {"msg", "reconnected"}}, ""}},
       "U:hi|T:x",
       true,
       ""},
      {"a ladder note", {{"status", {{"phase", "ladder"}, {"msg", "step 2 of 3"}}, ""}}, "", false, "step 2 of 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row: turnStart, turnOpen and the ladder text would otherwise carry over
    // into the next one.
    chatWorld w;
    w.feed(c.events);
    EXPECT_EQ(summary(*w.v), c.blocks);
    EXPECT_EQ(w.v->busy, c.busy);
    EXPECT_EQ(w.v->ladder, c.ladder);
  }
}

std::string joined(const std::vector<sline>& ls) {
  std::string out;
  for (const auto& l : ls) {
    for (const auto& s : l.segs) out += s.s;
    out += "\n";
  }
  return out;
}

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += "line " + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

TEST(TuiChatView, BlocksFoldAndCut) {
  chatWorld w;
  auto& v = *w.v;
  w.feed({{"turn-begin", {}, numbered(7)}, {"text", {}, numbered(31)}});
  // A message of 7 lines folds to its first 4 and the hint, in its own colours.
  v.toggle(0);
  // At 60 columns none of these short lines wraps, so rows can be counted as lines: 4 shown and
  // the hint make 5, and the hint counts 7 - 4 = 3.
  auto user = v.lines(v.blocks[0], 60);
  ASSERT_EQ(user.size(), 5u);
  EXPECT_EQ(joined(user).substr(0, 11), "\u203a line 1\n");
  EXPECT_NE(joined(user).find("\u2026 3 more lines (Space)"), std::string::npos);
  EXPECT_EQ(user[4].bg, w.app->pal.bubble);
  // A reply of 31 lines folds to 12 and its hint; one of 30 does not fold.
  v.toggle(1);
  auto reply = v.lines(v.blocks[1], 60);
  ASSERT_EQ(reply.size(), 13u);
  // Comparing from the last ellipsis to the end also proves that nothing follows the hint. Its
  // count is 31 - 12 = 19.
  EXPECT_EQ(joined(reply).substr(joined(reply).rfind("\u2026")), "\u2026 19 more lines (Space)\n");
  chatWorld w30;
  w30.feed({{"text", {}, numbered(30)}});
  w30.v->toggle(0);
  EXPECT_FALSE(w30.v->blocks[0].folded);
  EXPECT_EQ(w30.v->lines(w30.v->blocks[0], 60).size(), 30u);

  // A tool's output of 1000 lines shows 400 and how many more; escapes never reach the screen.
  chatWorld t;
  t.feed(
      {{"step", {}, step("tool_use", "run", "")}, {"step", {}, step("tool_result", "", "\x1b[31m" + numbered(1000))}});
  // A tool block starts folded unless ExpandTools is set, so this toggle opens it, where the same
  // call folded the texts above.
  t.v->toggle(0);
  auto body = t.v->lines(t.v->blocks[0], 60);
  // The header, 400 lines of output and the line that counts the other 600.
  ASSERT_EQ(body.size(), 402u);
  EXPECT_EQ(joined(body).find('\x1b'), std::string::npos);
  EXPECT_NE(joined(body).find("\u2502 line 1\n"), std::string::npos);
  EXPECT_NE(joined(body).find("\u2502 \u2026 600 more lines\n"), std::string::npos);

  // A two-line input: on one line in the header, whole above a rule in the body.
  chatWorld two;
  two.feed({{"step", {}, nlohmann::json{{"type", "tool_use"}, {"name", "sh"}, {"input", "a\nb"}}.dump()},
            {"step", {}, step("tool_result", "", "out")}});
  two.v->toggle(0);
  std::string s = joined(two.v->lines(two.v->blocks[0], 60));
  EXPECT_NE(s.find("\u25be sh  a b"), std::string::npos) << s;
  EXPECT_NE(s.find("\u2502 a\n  \u2502 b\n  \u2502 \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n  \u2502 out\n"),
            std::string::npos)
      << s;
}

TEST(TuiChatView, ALongLineAndManyStepsKeepToTheirWidth) {
  chatWorld w(std::string("c1"), 10, 12);
  // About a million characters without a space: the line can only be split by width, into at least
  // 131072 rows of 8 columns.
  w.feed({{"text", {}, std::string(1 << 20, 'x')}});
  for (int i = 0; i < 10000; i++)
    w.feed({{"step", {}, step("tool_use", "t", "")}, {"step", {}, step("tool_result", "", "ok")}});
  // A 10-column pane still renders 8 columns wide.
  for (const auto& l : w.v->lines(w.v->blocks[0], 8)) {
    // Widths are summed in screen columns over all segments of a row, since a byte count would be
    // wrong for anything beyond ASCII.
    int width = 0;
    for (const auto& sg : l.segs) width += strWidth(sg.s);
    ASSERT_LE(width, 8);
  }
  // The view has not been scrolled, so the screen shows the newest steps, folded to their headers,
  // and not the long text at the top.
  std::string screen = w.screen();
  EXPECT_NE(screen.find("\u25b8 t"), std::string::npos) << screen;
}

TEST(TuiChatView, InputKeys) {
  chatWorld w;
  auto& v = *w.v;
  // The end names no model and its status is "ok", so no note or error is added: the transcript
  // has exactly blocks 0 and 1, which the selection below counts on.
  w.feed({{"turn-begin", {}, "hi"}, {"text", {}, "yo"}, {"turn-end", {{"status", "ok"}}, ""}});
  // The string ends in one backslash. Enter right behind it replaces it with a line break instead
  // of sending.
  w.type("one\\");
  w.key(keyEnter);
  EXPECT_EQ(v.input.text(), "one\n");
  // Up on a later row moves the cursor; on the first row it selects the last block.
  w.key(keyUp);
  EXPECT_EQ(v.sel, -1);
  w.key(keyUp);
  EXPECT_EQ(v.sel, 1);
  w.key(keyUp);
  EXPECT_EQ(v.sel, 0);
  // Down goes from block 0 to block 1, then past the last block back to the input, which is
  // selection -1.
  w.key(keyDown);
  w.key(keyDown);
  EXPECT_EQ(v.sel, -1);
  // With no link after opening ended the text comes back, said so on the status line.
  v.input.setText("send me\\");
  // The cursor stands after "se" and not behind the backslash, so Enter sends the text instead of
  // breaking the line.
  v.input.pos = 2;
  w.key(keyEnter);
  EXPECT_EQ(w.app->status, "not connected");
  EXPECT_EQ(v.input.text(), "send me\\");
  // While opening, messages wait for the link.
  v.input.setText("");
  v.opening = true;
  w.type("later");
  w.key(keyEnter);
  // applyOpen() sends these in order once the link is there.
  EXPECT_EQ(v.pending, std::vector<std::string>{"later"});
  EXPECT_EQ(v.input.text(), "");
  // Blanks only are left as they are.
  w.type("  ");
  w.key(keyEnter);
  // The view is still opening, so a message that was sent would have left the input empty, as
  // "later" did.
  EXPECT_EQ(v.input.text(), "  ");
}

TEST(TuiChatView, SlashCommandsRunOnTheChat) {
  chatWorld w;
  auto& a = *w.app;
  // Archived beforehand, to show that pinning also takes the chat out of the archive.
  a.prefs.Archived = {"c1"};
  EXPECT_TRUE(w.v->runSlash("/pin"));
  EXPECT_EQ(a.prefs.Pins, std::vector<std::string>{"c1"});
  EXPECT_TRUE(a.prefs.Archived.empty());
  // The same command again removes the pin, and words after it are ignored.
  EXPECT_TRUE(w.v->runSlash("/pin extra words"));
  EXPECT_TRUE(a.prefs.Pins.empty());
  // Names match by exact case. False means that no command ran, so "/Quit" must leave `quit`
  // unset.
  EXPECT_FALSE(w.v->runSlash("/Quit"));
  EXPECT_FALSE(w.v->runSlash("/nosuch"));
  EXPECT_FALSE(a.quit);
  EXPECT_TRUE(w.v->runSlash("/rename   two  words "));
  // The name is trimmed at both ends, but the two spaces inside it stay.
  EXPECT_EQ(a.prefs.Names["c1"], "two  words");
  EXPECT_EQ(a.tabs[0].title, "two  words");
  // The completion list: "/rename" takes a name, so choosing it only writes it.
  w.type("/ren");
  w.key(keyEnter);
  EXPECT_EQ(w.v->input.text(), "/rename ");

  // A chat the box has not made yet has nothing to pin.
  chatWorld fresh("");
  // True although nothing was pinned: the command was recognised and answered on the status line.
  // Pins are kept by session ID, and this chat's ID is still empty.
  EXPECT_TRUE(fresh.v->runSlash("/pin"));
  EXPECT_EQ(fresh.app->status, "pin: the chat is still opening");
  EXPECT_TRUE(fresh.app->prefs.Pins.empty());
  EXPECT_TRUE(fresh.v->runSlash("/close"));
  EXPECT_TRUE(fresh.app->tabs.empty());
}

TEST(TuiChatView, ClosingATabLeftOfTheCurrentOneKeepsItShown) {
  chatWorld w;
  auto& a = *w.app;
  for (const char* id : {"c2", "c3"}) a.addTab(tuiTab{tabChat, id, id, std::make_shared<chatView>(a, id)});
  a.activate(1);
  a.closeTab(0);
  // With the first tab gone "c2" moves from index 1 to 0, so the current index has to move with
  // it; left at 1 it would show "c3".
  EXPECT_EQ(a.curTab()->id, "c2");
  a.closeTab(1);
  EXPECT_EQ(a.curTab()->id, "c2");
  a.closeTab(0);
  EXPECT_EQ(a.curTab(), nullptr);
  EXPECT_EQ(a.focus, focusSide);
}

TEST(TuiChatView, TheSessionMenuAndItsRenamePrompt) {
  chatWorld w;
  auto& a = *w.app;
  tuiSession s;
  s.ID = "c1";
  s.Title = "Plans";
  s.Parent = "p0";
  a.sessions = {s};
  a.sessionMenu("c1", 5);
  ASSERT_TRUE(a.menu);
  std::vector<std::string> labels;
  for (const auto& it : a.menu->items) labels.push_back(it.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open", "Pin", "Rename", "Archive", "Open parent", "Copy session ID", "Delete"}));
  EXPECT_TRUE(a.menu->items.back().danger);
  std::string copied;
  a.copyText = [&](const std::string& t) { copied = t; };
  // Five steps down from "Open" at 0 reach "Copy session ID" at 5. The entry for the parent counts
  // among them, so the session needs its Parent.
  for (int i = 0; i < 5; i++) w.key(keyDown);
  w.key(keyEnter);
  EXPECT_EQ(copied, "c1");
  EXPECT_EQ(a.status, "copied c1");
  EXPECT_FALSE(a.menu);

  // Rename: the title in the editor; kept unchanged it saves nothing; blanks remove a name.
  a.sessionMenu("c1", 5);
  w.key(keyDown);
  w.key(keyDown);
  w.key(keyEnter);
  ASSERT_TRUE(a.menu && a.menu->edit);
  EXPECT_EQ(a.menu->edit->text(), "Plans");
  EXPECT_NE(w.screen().find("Enter save \u00b7 Esc cancel"), std::string::npos);
  w.key(keyEnter);
  // count() only looks; the [] operator would itself add an empty name for the session.
  EXPECT_FALSE(a.prefs.Names.count("c1"));
  a.renameSession("c1");
  // The editor opens with the cursor at the end of the title, so the character lands behind
  // "Plans".
  w.key(keyRune, '!');
  w.key(keyEnter);
  EXPECT_EQ(a.prefs.Names["c1"], "Plans!");
  EXPECT_EQ(a.tabs[0].title, "Plans!");
  a.renameSession("c1");
  a.menu->edit->setText("   ");
  w.key(keyEnter);
  EXPECT_FALSE(a.prefs.Names.count("c1"));
  // Without a name of its own the tab falls back to the session's Title.
  EXPECT_EQ(a.tabs[0].title, "Plans");

  // The question before a deletion starts on Cancel.
  a.confirmDelete("c1", "Plans");
  EXPECT_EQ(a.menu->title, "Delete \"Plans\"? Its computer and files are removed.");
  // Enter with no move before it takes the preselected Cancel, so the menu closes and the tab
  // stays.
  w.key(keyEnter);
  EXPECT_FALSE(a.menu);
  EXPECT_EQ(a.tabs.size(), 1u);
}

TEST(TuiChatView, TheTabDrawsTranscriptProgressAndInput) {
  chatWorld w;
  w.feed({{"turn-begin", {}, "hi"}, {"text", {}, "## Heading\nbody"}});
  // With the focus on the sidebar the input shows its hint, "Tab here to type". The turn has not
  // ended, so " working " must show as well.
  w.app->focus = focusSide;
  std::string screen = w.screen();
  for (const char* want : {"\u203a hi", "Heading", "body", " working ", "Tab here to type", " chat \u2502"})
    EXPECT_NE(screen.find(want), std::string::npos) << want << "\n" << screen;
  EXPECT_EQ(screen.find("##"), std::string::npos) << screen;
  // Scrolled up, the count of hidden lines shows.
  for (int i = 0; i < 40; i++) w.feed({{"text", {}, "\nmore " + std::to_string(i)}});
  // The sidebar had the focus until now; PgUp has to reach the pane to scroll the transcript.
  w.app->focus = focusPane;
  w.key(keyPgUp);
  screen = w.screen();
  EXPECT_NE(screen.find("more "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2193 13 more"), std::string::npos) << screen;
}

}  // namespace
}  // namespace vxm
