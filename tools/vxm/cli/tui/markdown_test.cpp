// Reply Markdown into styled lines, and the styled word wrap under every text view.
#include <gtest/gtest.h>

#include "tui/markdown.h"

namespace vxm {
namespace {

// A palette whose every colour differs, so each run's colour names where it came from.
tuiPal testPal() {
  tuiPal p{};
  p.fg = rgb(1, 1, 1);
  p.hd = rgb(2, 2, 2);
  p.acc = rgb(3, 3, 3);
  p.codeBg = rgb(4, 4, 4);
  p.codeFg = rgb(5, 5, 5);
  p.codeDim = rgb(6, 6, 6);
  p.synStr = rgb(7, 7, 7);
  return p;
}

std::string textOf(const sline& l) {
  std::string s;
  for (const seg& g : l.segs) s += g.s;
  return s;
}

std::vector<std::string> texts(const std::vector<sline>& ls) {
  std::vector<std::string> out;
  for (const sline& l : ls) out.push_back(textOf(l));
  return out;
}

using L = std::vector<std::string>;

TEST(TuiMarkdown, LinesOfAReply) {
  struct {
    std::string text;
    int width;
    L want;
  } cases[] = {
      {"", 40, {""}},
      {"##Plan\n#### Plan", 40, {"Plan", "Plan"}},
      {"```go\nx := **1** `y`\n   indented\n```\nafter", 40, {" go", " x := **1** `y`", "    indented", "after"}},
      {"```\nno label\n``` trailing words", 40, {" no label"}},
      {"```sh\nnever closed\n- still code", 40, {" sh", " never closed", " - still code"}},
      {"- item one\n* item two", 40, {"\u2022 item one", "\u2022 item two"}},
      {"  - aa bb cc", 10, {"  \u2022 aa bb", "    cc"}},
      {"1. numbered\n> quote\n_under_", 40, {"1. numbered", "> quote", "_under_"}},
      {"one\n\ntwo\r\n", 40, {"one", "", "two", ""}},
      {"```\n0123456789\n```", 6, {" 01234", " 56789"}},
      {"```a-very-long-label\nx\n```", 8, {" a-very\u2026", " x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(renderMarkdown(testPal(), c.text, c.width)), c.want) << c.text;
}

TEST(TuiMarkdown, StylesOfEachKindOfLine) {
  tuiPal p = testPal();
  auto ls = renderMarkdown(p, "# Title\n```py\ncode\n```\n- **b** x", 40);
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0], (sline{{seg{"Title", {p.hd, 0, attrBold}}}, 0}));
  EXPECT_EQ(ls[1], (sline{{seg{" py", {p.codeDim, p.codeBg, 0}}}, p.codeBg}));
  EXPECT_EQ(ls[2], (sline{{seg{" code", {p.codeFg, p.codeBg, 0}}}, p.codeBg}));
  EXPECT_EQ(ls[3], (sline{{seg{"\u2022 ", {p.acc, 0, 0}}, seg{"b", {p.fg, 0, attrBold}}, seg{" x", {p.fg, 0, 0}}}, 0}));
  // A monochrome palette draws in the terminal's own colours and keeps the attributes.
  auto mono = renderMarkdown(tuiPal{}, "# T", 40);
  EXPECT_EQ(mono[0], (sline{{seg{"T", {0, 0, attrBold}}}, 0}));
}

TEST(TuiMarkdown, AGrowingReplyRendersAsTheWholeText) {
  tuiPal p = testPal();
  const std::string reply =
      "# Plan\r\n- **item** one `x`\n```sh\nls -l\n  **kept**\n```\nafter the fence and a long tail line";
  // Every split of the text, in pieces of every size: the lines are those of the whole.
  for (size_t piece = 1; piece <= 7; piece++) {
    mdLines m;
    for (size_t at = piece;; at += piece) {
      std::string_view seen = std::string_view(reply).substr(0, std::min(at, reply.size()));
      ASSERT_EQ(m.update(p, seen, 12), renderMarkdown(p, seen, 12)) << piece << " " << at;
      if (at >= reply.size()) break;
    }
  }
  // Another width, another palette or a text that is no longer an extension renders anew.
  mdLines m;
  m.update(p, reply, 12);
  EXPECT_EQ(m.update(p, reply, 30), renderMarkdown(p, reply, 30));
  EXPECT_EQ(m.update(tuiPal{}, reply, 30), renderMarkdown(tuiPal{}, reply, 30));
  EXPECT_EQ(m.update(p, "short", 30), renderMarkdown(p, "short", 30));
  m.reset();
  EXPECT_EQ(m.update(p, "```\nx", 30), renderMarkdown(p, "```\nx", 30));
}

TEST(TuiMarkdown, InlineRuns) {
  tuiPal p = testPal();
  tColor fg = p.fg, bg = rgb(9, 9, 9);
  using S = std::vector<seg>;
  EXPECT_EQ(inlineRuns(p, "**bold** plain `code`", fg, bg, false),
            (S{{"bold", {fg, bg, attrBold}}, {" plain ", {fg, bg, 0}}, {"code", {p.synStr, 0, 0}}}));
  EXPECT_EQ(inlineRuns(p, "**a `c` b**", fg, bg, false),
            (S{{"a ", {fg, bg, attrBold}}, {"c", {p.synStr, 0, attrBold}}, {" b", {fg, bg, attrBold}}}));
  // Inside code two asterisks are text; a marker left open keeps its style to the end.
  EXPECT_EQ(inlineRuns(p, "`x**y` **open", fg, bg, false),
            (S{{"x**y", {p.synStr, 0, 0}}, {" ", {fg, bg, 0}}, {"open", {fg, bg, attrBold}}}));
  EXPECT_EQ(inlineRuns(p, "", fg, bg, true), S{});
  EXPECT_EQ(inlineRuns(p, "*one* _two_", fg, bg, true), (S{{"*one* _two_", {fg, bg, attrBold}}}));
}

TEST(TuiMarkdown, WrapCutsAtTheLastBlankAndKeepsStyles) {
  tStyle a{rgb(1, 0, 0), 0, 0}, b{rgb(0, 1, 0), 0, attrBold};
  using S = std::vector<seg>;
  using R = std::vector<S>;
  struct {
    S in;
    int width, indent;
    R want;
  } cases[] = {
      {{}, 10, 0, {{}}},
      {{{"hello ", a}, {"world", b}}, 8, 0, {{{"hello", a}}, {{"world", b}}}},
      {{{"abcdefghij", a}}, 4, 0, {{{"abcd", a}}, {{"efgh", a}}, {{"ij", a}}}},
      {{{"a\tb", a}}, 10, 0, {{{"a b", a}}}},
      // Blanks other than the one cut at stay, at a row's end too.
      {{{"ab  cd ef", a}}, 6, 0, {{{"ab ", a}}, {{"cd ef", a}}}},
      {{{"aa bb cc", a}}, 5, 2, {{{"aa", a}}, {{"  ", {}}, {"bb", a}}, {{"  ", {}}, {"cc", a}}}},
      // A wide character that would pass the width starts the next row; one wider than the
      // width goes on an empty row anyway.
      {{{"abc\u4e2d", a}}, 4, 0, {{{"abc", a}}, {{"\u4e2d", a}}}},
      {{{"\u4e2d", a}}, 1, 0, {{{"\u4e2d", a}}}},
      // A carried word that does not fit after the indent is cut again, never drawn wider.
      {{{"x abcdefgh", a}}, 9, 4, {{{"x", a}}, {{"    ", {}}, {"abcde", a}}, {{"    ", {}}, {"fgh", a}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapSegs(c.in, c.width, c.indent), c.want) << c.width << " " << c.indent;
}

}  // namespace
}  // namespace vxm
