// A direct-message tab on its own: how answers merge, the lines it shows, the composer's keys
// and the scrolled list; the back end is never reached.
#include <gtest/gtest.h>

#include "tuiworld_test.h"
#include "views.h"

namespace vxm {
namespace {

tuiMsg msg(int64_t id, std::string name = "Ada", std::string body = "hi") {
  return tuiMsg{id, std::move(name), "user", std::move(body), 0};
}

std::string plain(const sline& l) {
  std::string s;
  for (const auto& g : l.segs) s += g.s;
  return s;
}

std::vector<std::string> plainLines(dmView& v, int w = 40) {
  std::vector<std::string> out;
  for (const auto& l : v.lines(w)) out.push_back(plain(l));
  return out;
}

struct dmWorld : tuiWorld {
  std::shared_ptr<dmView> v;
  dmWorld(int w = 100, int h = 30) : tuiWorld(w, h) {
    v = std::make_shared<dmView>(*app, "Ada");
    app->addTab(tuiTab{tabDM, "p1", "Ada", nullptr, v});
  }
  void key(keyKind k, int32_t r = 0) { app->key(tKey{k, r, {}}); }
};

TEST(TuiDM, AnswersMergeInIdOrderOnce) {
  dmWorld w;
  w.v->after = 4;
  EXPECT_TRUE(w.v->merge({msg(5), msg(7), msg(6)}));
  EXPECT_EQ(w.v->after, 7);
  // Ids that go back, or were shown, are dropped.
  EXPECT_FALSE(w.v->merge({msg(7), msg(3)}));
  std::vector<int64_t> ids;
  for (const auto& m : w.v->msgs) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 6, 7}));
}

TEST(TuiDM, LinesForMessagesNamesAndErrors) {
  setenv("TZ", "UTC", 1);
  tzset();
  dmWorld w;
  EXPECT_EQ(plainLines(*w.v), (std::vector<std::string>{"No messages with Ada yet."}));
  EXPECT_EQ(w.v->lines(40)[0].segs[0].st.attr, attrItalic);
  tuiMsg m = msg(1, "", "one two three four");
  m.Created = 3600 * 9 + 5 * 60;
  w.v->merge({m});
  w.v->err = "boom";
  // The data changed under the cache: a new version is taken by the next merge.
  w.v->merge({msg(2, "Bo", "x")});
  EXPECT_EQ(plainLines(*w.v, 14),
            (std::vector<std::string>{"?  09:05", "one two", "three four", "", "Bo  00:00", "x", "", "! boom"}));
}

TEST(TuiDM, ComposerKeysAndScroll) {
  dmWorld w(60, 9);  // a pane of six rows: four rows of lines
  for (char c : std::string("  ")) w.key(keyRune, c);
  w.key(keyEnter);  // blanks only, and no chat yet: nothing sent, the text kept
  EXPECT_EQ(w.v->input.text(), "  ");
  w.v->chat = "c1";
  w.key(keyEnter);
  EXPECT_EQ(w.v->input.text(), "  ");
  w.key(keyNewline);
  EXPECT_EQ(w.v->input.text(), "  ");

  // Ten lines: three messages of three lines each and the error.
  w.v->err = "e";
  w.v->merge({msg(1, "A", "a"), msg(2, "B", "b"), msg(3, "C", "c")});
  ASSERT_EQ(w.v->lines(w.app->paneW).size(), 10u);
  for (int i = 0; i < 3; i++) w.key(keyUp);
  EXPECT_EQ(w.v->scroll, 9);
  std::string s = w.screen();
  EXPECT_EQ(w.v->scroll, 6);
  EXPECT_NE(s.find("A  00:00"), std::string::npos) << s;
  EXPECT_NE(s.find("B  00:00"), std::string::npos) << s;
  EXPECT_EQ(s.find("C  00:00"), std::string::npos) << s;
  w.v->scroll = 2;
  w.key(keyDown);
  EXPECT_EQ(w.v->scroll, 0);
  EXPECT_TRUE(w.v->key(tKey{keyEsc, 0, {}}));
  EXPECT_EQ(w.v->msgs.size(), 3u);
}

}  // namespace
}  // namespace vxm
