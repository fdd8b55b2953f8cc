#include <gtest/gtest.h>

#include "termpanes/json.h"
#include "termpanes/page.h"

namespace {

struct OneTab : panes::PageTabs {
  panes::ProjectionMeta meta;
  bool alive(uint32_t id) override { return id == 1; }
  void projected(uint32_t, const panes::ProjectionMeta& m) override { meta = m; }
};

struct Fixture {
  OneTab tabs;
  panes::Browser browser{panes::LinkOptions{}, tabs};
  panes::BrowserPage& page = browser.page_for(1, "");
  void accept(const std::string& text) {
    auto doc = panes::json_parse(text);
    ASSERT_TRUE(doc) << text;
    browser.wb_accept(page, *doc);
  }
};

std::u32string chars(const panes::BrowserBlock& b) {
  std::u32string s;
  for (const auto& c : b.cells) s += static_cast<char32_t>(c.ch);
  return s;
}

TEST(BrowserProjection, BlocksTakeTheirFieldsWithinLimits) {
  Fixture f;
  f.accept(R"({"generation":7,"title":"T","site":"s","url":"http://127.0.0.1:9/x","blocks":[
    {"kind":"heading","runs":[{"text":"H\u00a0i\u0007\n"}],"indent":40,"gap":9,"rule":"yes","anchor":12},
    {"kind":"table","columns":[[{"text":"a"}],[{"text":"b\nc"}]],"numeric":7,"header":1,"table":3000},
    {"kind":"code","runs":[{"text":"x\ny\t\u4e00"}],"hang":-3},
    {"columns":[],"runs":"no"}, {}, 5,
    {"kind":"list","runs":[{"text":"\ud800?","action":4001,"node":3,"dim":true,"italic":0}]}
  ]})");
  ASSERT_EQ(f.page.blocks.size(), 4u);
  const auto& h = f.page.blocks[0];
  EXPECT_EQ(chars(h), U"H i ");  // no-break space a space, the bell dropped, the line feed a space
  EXPECT_EQ(h.cells[0].style, 1);
  EXPECT_EQ(h.indent, 12);
  EXPECT_EQ(h.gap, 2);
  EXPECT_TRUE(h.rule);
  EXPECT_EQ(f.page.anchors[12], 1);
  const auto& row = f.page.blocks[1];
  EXPECT_EQ(row.columns, 2);
  EXPECT_EQ(row.column_ends, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(chars(row), U"ab\nc");  // a table cell keeps its line breaks
  EXPECT_EQ(row.numeric, 3u);
  EXPECT_TRUE(row.header);
  EXPECT_EQ(row.table, 2000);
  EXPECT_EQ(row.gap, 0);
  const auto& code = f.page.blocks[2];
  EXPECT_EQ(chars(code), U"x\ny \u4e00 ");  // a wide character takes two cells
  EXPECT_EQ(code.cells[4].wide_part, 1);
  EXPECT_EQ(code.cells[5].wide_part, 2);
  EXPECT_EQ(code.hang, 0);
  const auto& list = f.page.blocks[3];
  EXPECT_EQ(chars(list), U"\uFFFD?");  // the lone surrogate escape read as U+FFFD
  EXPECT_EQ(list.cells[0].action, 0);  // a node id out of range is none
  EXPECT_EQ(list.cells[0].style, 2);
  EXPECT_EQ(f.page.generation, 7);
  EXPECT_EQ(f.tabs.meta.url, "http://127.0.0.1:9/x");
  EXPECT_EQ(f.tabs.meta.title, "T");

  // A refused address, a data address: the tab keeps its own.
  for (const char* url : {"javascript:alert(1)", "data:text/html,x", "about:blank"}) {
    f.accept(std::string(R"({"url":")") + url + R"(","blocks":[]})");
    EXPECT_EQ(f.tabs.meta.url, "") << url;
    EXPECT_TRUE(f.page.blocks.empty());
  }
}

TEST(BrowserProjection, APageCannotPushPastTheLimits) {
  Fixture f;
  std::string many = R"({"blocks":[)";
  for (int i = 0; i < 2500; i++) many += std::string(i ? "," : "") + R"({"runs":[{"text":"b"}]})";
  f.accept(many + "]}");
  EXPECT_EQ(f.page.blocks.size(), 2000u);

  std::string wide = R"({"blocks":[{"columns":[)";
  for (int i = 0; i < 17; i++) wide += std::string(i ? "," : "") + R"([{"text":"c"}])";
  f.accept(wide + R"(],"runs":[{"text":"as text"}]}]})");
  ASSERT_EQ(f.page.blocks.size(), 1u);
  EXPECT_EQ(f.page.blocks[0].columns, 0);

  f.accept(R"({"blocks":[{"runs":[{"text":")" + std::string(150000, 'x') + R"("},{"text":"more"}]}]})");
  EXPECT_EQ(f.page.blocks[0].cells.size(), 100000u);

  // Pictures: 32 cells at most, one cache entry per address, the rest as their alt text.
  std::string pics = R"({"blocks":[{"runs":[)";
  for (int i = 0; i < 40; i++)
    pics += std::string(i ? "," : "") + R"({"image":{"src":"http://127.0.0.1/)" + std::to_string(i % 34) +
            R"(","alt":"p","width":1600,"height":400}})";
  f.accept(pics + "]}]}");
  int images = 0;
  for (const auto& c : f.page.blocks[0].cells) images += c.wide_part == panes::kImageCell;
  EXPECT_EQ(images, 32);
  EXPECT_EQ(f.page.images.size(), 32u);
  // 1600x400 in 8x16 cells: as wide as 24 columns allow, the height following.
  EXPECT_EQ(f.page.images[0].cols, 24);
  EXPECT_EQ(f.page.images[0].rows, 3);
}

}  // namespace
