// The mail tab on its own: the reply built for a thread, the times it shows, the keys of the
// list and the thread; the back end is never reached.
#include <gtest/gtest.h>

#include "tuiworld_test.h"
#include "views.h"

namespace vxm {
namespace {

// Checks the reply and time formatting as plain functions, then drives a mail view through the
// app's own key routing and reads the view's fields directly. The messages built here share one ID
// and one timestamp, so the expected replies can be written out as literals. The list tests start
// from three threads put straight into the view; the paging test also sets the open thread by
// hand.
tuiMailMsg from(std::string dir, std::string name, std::string addr, std::vector<tuiMailAddr> to = {}) {
  tuiMailMsg m;
  m.ID = "m1";
  m.Dir = std::move(dir);
  m.From = {std::move(name), std::move(addr)};
  m.To = std::move(to);
  m.At = 1741079100;  // Tue Mar 4 2025 09:05 UTC
  // The CRLF and the trailing blank lines are input for the quote test: the expected quote has no
  // carriage return and no empty "> " rows at its end.
  m.Text = "see you\r\nat noon\n\n";
  return m;
}

TEST(TuiMail, ReplyAddressSubjectAndQuote) {
  // The expected 09:05 is a UTC time, so the process zone is fixed before any time is formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  struct {
    const char* name;
    std::string subject;
    tuiMailMsg last;
    std::string to, wantSubject;
  } cases[] = {
      {"to the sender", "Lunch", from("in", "Ada", "ada@x.test"), "ada@x.test", "Re: Lunch"},
      {"re: in any case stays", "RE:Lunch", from("in", "Ada", "ada@x.test"), "ada@x.test", "RE:Lunch"},
      {"re: with a space", "re: Lunch", from("in", "Ada", "ada@x.test"), "ada@x.test", "re: Lunch"},
      {"a subject that only starts with re", "Rerun", from("in", "Ada", "ada@x.test"), "ada@x.test", "Re: Rerun"},
      {"one's own message goes to its first To", "Lunch",
       from("out", "Me", "me@x.test", {{"Bo", "bo@x.test"}, {"", "cy@x.test"}}), "bo@x.test", "Re: Lunch"},
      {"one's own with no To goes to its sender", "Lunch", from("out", "Me", "me@x.test"), "me@x.test", "Re: Lunch"},
  };
  for (const auto& c : cases) {
    tuiMailFull t{"t1", c.subject, "", {c.last}};
    mailReply r = buildReply(t, "ok");
    EXPECT_EQ(r.to, c.to) << c.name;
    EXPECT_EQ(r.subject, c.wantSubject) << c.name;
    EXPECT_EQ(r.replyTo, "m1") << c.name;
  }
  tuiMailFull t{"t1", "Lunch", "", {from("in", "Ada", "ada@x.test")}};
  EXPECT_EQ(buildReply(t, "ok").text,
            "ok\n\nOn Tue, Mar 4, 2025 at 09:05, Ada <ada@x.test> wrote:\n> see you\n> at noon");
  // Nothing to answer: nothing to send.
  EXPECT_TRUE(buildReply(tuiMailFull{"t", "s", "", {}}, "ok").to.empty());
  EXPECT_EQ(mailWhen(1741079100, false), "Tue Mar 4 09:05");
  // Far years neither overflow nor crash.
  EXPECT_FALSE(mailWhen(INT64_MAX, true).empty());
  EXPECT_FALSE(mailWhen(INT64_MIN, false).empty());
}

struct mailWorld : tuiWorld {
  std::shared_ptr<mailView> v;
  mailWorld() {
    v = std::make_shared<mailView>(*app);
    // The tab and the test share the view, so the app can route keys to it while the test reads
    // its state.
    app->addTab(tuiTab{tabMail, "", "Mail", nullptr, v});
    for (const char* id : {"T1", "T2", "T3"}) v->threads.push_back({id, std::string("subject ") + id, "", 0, 1});
  }
  void key(keyKind k, int32_t r = 0) { app->key(tKey{k, r, {}}); }
};

TEST(TuiMail, ListKeysBoxesAndTicks) {
  mailWorld w;
  // A selection of -1 means no thread, and Up from there does not wrap to the last one.
  w.key(keyUp);
  EXPECT_EQ(w.v->sel, -1);
  w.key(keyUp);
  EXPECT_EQ(w.v->sel, -1);
  w.key(keyLeft);  // at the inbox already
  EXPECT_EQ(w.v->box, 0);
  w.key(keyRune, ' ');  // no thread selected: no tick
  EXPECT_TRUE(w.v->ticked.empty());
  // Three Downs go from -1 to index 2, which is T3, and two Ups return to T1. The ticks keep the
  // order they were made in, not the list's.
  w.key(keyDown);
  w.key(keyDown);
  w.key(keyDown);
  w.key(keyRune, ' ');
  w.key(keyUp);
  w.key(keyUp);
  w.key(keyRune, ' ');
  EXPECT_EQ(w.v->ticked, (std::vector<std::string>{"T3", "T1"}));
  EXPECT_NE(w.screen().find("[x] "), std::string::npos);
  w.key(keyRight);
  ASSERT_TRUE(w.app->menu);
  EXPECT_EQ(w.app->menu->title, "Mail");
  std::vector<std::string> labels;
  for (const auto& it : w.app->menu->items) labels.push_back(it.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Archive", "Mark read", "Mark unread", "Star", "Move to inbox", "Trash"}));
  EXPECT_TRUE(w.app->menu->items.back().danger);
  EXPECT_EQ(w.app->menu->anchor, 4);
  // An open menu takes the key before the view does, so this Esc only closes the menu. The next
  // Esc goes to the view directly to read its answer: true means leave the pane.
  w.key(keyEsc);
  EXPECT_FALSE(w.app->menu);
  EXPECT_TRUE(w.v->key(tKey{keyEsc, 0, {}}));
}

TEST(TuiMail, AThreadOpensAtItsEndAndPagesByHalfThePane) {
  mailWorld w;  // a pane of 27 rows
  tuiMailMsg m = from("in", "", "ada@x.test");
  m.Text.clear();
  for (int i = 1; i <= 40; i++) m.Text += "line " + std::to_string(i) + "\n";
  w.v->threads[0].Unread = true;
  w.v->thread = tuiMailFull{"T1", "Lunch", "", {m}};
  // Far past the end on purpose: drawing brings it back to 42 - 25 = 17, so the screen must be
  // drawn before the scroll is read.
  w.v->tscroll = 1 << 30;
  std::string s = w.screen();
  // 42 lines (the header, 40, the empty one) in 25 rows: the last 25 show.
  EXPECT_EQ(w.v->tscroll, 17);
  EXPECT_NE(s.find("line 40"), std::string::npos) << s;
  EXPECT_EQ(s.find("line 16\n"), std::string::npos) << s;
  w.key(keyPgUp);
  // Half of the pane's 27 rows, rounded down, not half of the 25 that show text.
  EXPECT_EQ(w.v->tscroll, 17 - 13);
  w.key(keyEnter);
  ASSERT_TRUE(w.v->reply);
  for (char c : std::string("  ")) w.key(keyRune, c);
  w.key(keyEnter);  // blanks only: the editor stays, nothing sent
  EXPECT_TRUE(w.v->reply);
  w.key(keyEsc);
  EXPECT_FALSE(w.v->reply);
  EXPECT_TRUE(w.v->thread);
  // Esc undoes one layer at a time: first the editor, then the thread. False says the view used
  // the key itself, so the focus stays.
  EXPECT_FALSE(w.v->key(tKey{keyEsc, 0, {}}));
  EXPECT_FALSE(w.v->thread);
}

}  // namespace
}  // namespace vxm
