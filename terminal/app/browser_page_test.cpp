// A page's life against the real browser host and Debian's chromium behind it, on pages of the
// test's own loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>

#include "base/files.h"
#include "base/text.h"
#include "browser_host_fixture_test.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;

// A 2x2 PNG.
const unsigned char kDot[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                              0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
                              0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8,
                              0xcf, 0xc0, 0xc0, 0x00, 0xc2, 0x0c, 0xff, 0x81, 0x00, 0x00, 0x1f, 0xee, 0x05, 0xfb, 0xf1,
                              0xab, 0xba, 0x77, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A block's text as the grid would show it, pictures as "▧".
std::string text_of(const panes::BrowserBlock& b) {
  // Yields one character per wide character by passing over its second cell (wide_part 2). Offsets
  // in the result are UTF-8 bytes, so they equal cell indexes just as long as the text before them
  // is ASCII and has no picture.
  std::string out;
  for (const panes::BrowserCell& c : b.cells) {
    if (c.wide_part == panes::kImageCell) out += "\u25a7";
    else if (c.wide_part != 2) base::appendRune(out, static_cast<char32_t>(c.ch));
  }
  return out;
}

// The window's tabs as page life sees them: what it set on each.
struct Tabs : panes::PageTabs {
  struct Seen {
    bool loading = false;
    std::string address, target, title;
    int native_left = 0;
  };
  // Being in this map is what makes a tab alive, so a test adds the id before it asks for the
  // page. The setters would also create an entry, through operator[].
  std::map<uint32_t, Seen> tabs;
  std::vector<std::pair<std::string, std::string>> popups;
  bool alive(uint32_t id) override { return tabs.count(id) != 0; }
  void set_loading(uint32_t id, bool on) override { tabs[id].loading = on; }
  void set_address(uint32_t id, const std::string& url) override { tabs[id].address = url; }
  std::string address(uint32_t id) override { return tabs[id].address; }
  void set_target(uint32_t id, const std::string& t) override { tabs[id].target = t; }
  void set_title(uint32_t id, const std::string& t) override { tabs[id].title = t; }
  void leave_native(uint32_t id) override { tabs[id].native_left++; }
  void open_popup(uint32_t, const std::string& url, const std::string& target) override {
    popups.emplace_back(url, target);
  }
  void viewport(uint32_t, int& w, int& h, double& scale) override {
    // Fixed numbers, so that a test can check that they reach the page: the first one expects a
    // viewport of 1000 by 700.
    w = 1000;
    h = 700;
    scale = 1;
  }
};

// Unlike the fixture's server, the browser is not built in SetUp but by make(), so a test can
// change the environment before the host starts.
class BrowserPageTest : public BrowserHostFixture {
 protected:
  // Matches on the path alone; an unlisted one gets a 404 page with a title of its own, so a wrong
  // address shows up as a wrong title and not as a hang.
  void serve(const vxmtest::RawConn& c) override {
    const std::string p = c.path();
    if (p == "/a") c.reply(200, "<title>Page A</title><h1>A</h1><p>first</p>", "text/html");
    else if (p == "/b") c.reply(200, "<title>Page B</title><h1>B</h1><p>second</p>", "text/html");
    else if (p == "/doc")
      c.reply(200,
              "<title>Doc</title><h1>Heading</h1><p>Some <b>bold</b> text and <a href='/a'>a link</a>.</p>"
              "<table><tr><th>Name</th><th>Size</th></tr><tr><td>x</td><td>12</td></tr></table>"
              "<p><img alt='dot' src='/dot.png'></p><p style='display:none'>hidden</p>",
              "text/html");
    else if (p == "/later" && !up_) (void)0;  // closed unanswered: the load fails
    else if (p == "/later") c.reply(200, "<title>Later</title><p>up now</p>", "text/html");
    else if (p == "/wiki/Tarn_Valley") c.reply(200, encyclopedia_, "text/html; charset=utf-8");
    else if (p == "/dot.png")
      c.reply(200, std::string_view(reinterpret_cast<const char*>(kDot), sizeof kDot), "image/png");
    else c.reply(404, "<title>Missing</title>", "text/html");
  }
  void TearDown() override {
    // The browser goes first: its link options hold callbacks into the fixture and it refers to
    // tabs_, and the base then stops the server and kills a host that is still running.
    browser_.reset();
    BrowserHostFixture::TearDown();
  }
  panes::Browser& make() {
    browser_ = std::make_unique<panes::Browser>(link_options(), tabs_);
    return *browser_;
  }
  template <class F>
  bool pump_until(F ok, std::chrono::seconds within = 60s) {
    // Nothing from the host is handled outside this loop, so a condition on the page can become
    // true just while a test waits here.
    return BrowserHostFixture::pump_until(*browser_, ok, within);
  }

  Tabs tabs_;
  std::unique_ptr<panes::Browser> browser_;
  // Atomic because the test flips it while the server may be reading it in serve().
  std::atomic<bool> up_{false};
  std::string encyclopedia_ = [] {
    // An unreadable file gives an empty string instead of failing in the constructor; the article
    // test asserts that it is not empty.
    auto text = base::readFile(BROWSER_TESTDATA "/encyclopedia.html");
    return text ? *text : std::string();
  }();
};

TEST_F(BrowserPageTest, PagesLoadMoveInTheirHistoryAndFailVisibly) {
  panes::Browser& b = make();
  tabs_.tabs[1] = {};
  panes::BrowserPage& page = b.page_for(1, "");
  const std::string a = server_->url() + "/a";
  b.wb_load(page, a);
  // Checked without pumping: the tab must show the address and the loading mark at once, before
  // the host has answered.
  EXPECT_TRUE(tabs_.tabs[1].loading);
  EXPECT_EQ(tabs_.tabs[1].address, a);
  // A second address during the set-up: the page opens the first, the tab shows the second.
  b.wb_load(page, server_->url() + "/b");
  EXPECT_EQ(tabs_.tabs[1].address, server_->url() + "/b");
  ASSERT_TRUE(pump_until([&] { return tabs_.tabs[1].title == "Page A" && page.url == a; }))
      << tabs_.tabs[1].title << " | " << page.url << " | " << page.title << " | "
      << (page.message.empty() ? "" : page.message[1]);
  // Two loads came in before the browser was up, and they must share one host process.
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(page.page_ready && page.owns_target);
  EXPECT_FALSE(page.target_id.empty());
  EXPECT_EQ(tabs_.tabs[1].target, page.target_id);
  EXPECT_FALSE(page.frame_id.empty());
  EXPECT_EQ(page.viewport_width, 1000);
  EXPECT_EQ(page.viewport_height, 700);

  // Taken before the next load and compared as "greater", so the test does not depend on how many
  // steps one navigation adds.
  const int32_t epoch = page.epoch;
  b.wb_load(page, server_->url() + "/b");
  // Waits for the history flag as well as the title, because the title alone does not show that
  // the history has been updated.
  ASSERT_TRUE(pump_until([&] { return tabs_.tabs[1].title == "Page B" && page.can_back; }));
  EXPECT_GT(page.epoch, epoch);
  EXPECT_FALSE(page.can_forward);
  b.wb_go(page, -1);
  ASSERT_TRUE(pump_until([&] { return tabs_.tabs[1].title == "Page A" && page.can_forward; }));

  b.wb_load(page, "vexmoor:welcome");
  ASSERT_TRUE(pump_until([&] { return page.title == "Browser"; })) << page.title;
  EXPECT_EQ(tabs_.tabs[1].address, "vexmoor:welcome");  // the tab keeps the name, not the data address

  // Nothing is expected to listen on port 1, so the load fails quickly and without any outside
  // network.
  b.wb_load(page, "http://127.0.0.1:1/");
  ASSERT_TRUE(pump_until([&] { return !page.message.empty(); }))
      << page.url << " | " << page.title << " | " << page.blocks.size() << " blocks | loading " << tabs_.tabs[1].loading
      << " | projecting " << page.projecting;
  EXPECT_EQ(page.message[0], "Page failed to load");
  // Looks for the prefix alone, since which network error is reported can depend on the machine.
  EXPECT_NE(page.message[1].find("ERR_"), std::string::npos) << page.message[1];
  EXPECT_EQ(tabs_.tabs[1].address, "http://127.0.0.1:1/");
  EXPECT_FALSE(tabs_.tabs[1].loading);
  EXPECT_TRUE(page.page_ready);

  // A restored tab whose target is gone opens its address in a new one, without a message.
  tabs_.tabs[2] = {};
  panes::BrowserPage& two = b.page_for(2, "no-such-target");
  b.wb_load(two, a);
  ASSERT_TRUE(pump_until([&] { return tabs_.tabs[2].title == "Page A"; }));
  EXPECT_TRUE(two.message.empty());
  EXPECT_NE(two.target_id, "no-such-target");
  EXPECT_EQ(tabs_.tabs[2].target, two.target_id);

  // The window ends: its targets close, and with no other window the browser and its host end.
  b.browser_quit();
  // The link must be down as soon as browser_quit returns, with no pumping in between.
  EXPECT_EQ(b.link().state(), panes::LINK_DOWN);
  plat::ExitStatus st;
  // Polls for up to 600 times 100 ms, a minute. Setting host_ended_ in the condition also tells
  // TearDown that the process has been collected, so it does not signal a pid that may since
  // belong to another process.
  for (int i = 0; i < 600 && !(host_ended_ = plat::tryWaitProcess(host_, st)); i++) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host_ended_) << "the host outlived its last window";
}

TEST_F(BrowserPageTest, AMessagePageKeepsTheAddressThatFailedAndF5TriesItAgain) {
  panes::Browser& b = make();
  const std::string later = server_->url() + "/later", a = server_->url() + "/a";
  // How each page comes to fail; a page on `a` fails every way but the first.
  struct Case {
    const char* what;
    std::string address;
    std::string heading;
    // Run after the page has loaded, so just for the cases on `a`; the first case fails by its
    // load and its function is never called.
    std::function<void(panes::BrowserPage&)> fail;
  };
  const Case cases[] = {
      {"a load that fails", later, "Page failed to load", [](panes::BrowserPage&) {}},
      {"a crashed page", a, "Chrome browsing unavailable",
       [&](panes::BrowserPage& p) { b.link().send(p.session_id, "Page.crash", {}, nullptr); }},
      {"a closed tab", a, "Chrome browsing unavailable",
       [&](panes::BrowserPage& p) {
         // Sent with an empty session id, to the browser as a whole and not to the page, which is
         // why the target has to be named in the parameters.
         b.link().send({}, "Target.closeTarget", "{\"targetId\":\"" + p.target_id + "\"}", nullptr);
       }},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset per case because the previous round ended with the server answering.
    up_ = false;
    // A new id per case gives each its own tab and page, so a message or title left by an earlier
    // case cannot satisfy a wait.
    tabs_.tabs[++id] = {};
    panes::BrowserPage& page = b.page_for(id, "");
    b.wb_load(page, c.address);
    if (c.address == a) {
      // The page must be fully up before it is broken; otherwise the case would test a failed
      // start instead of a lost page.
      ASSERT_TRUE(pump_until([&] { return tabs_.tabs[id].title == "Page A" && page.page_ready; }));
      c.fail(page);
    }
    ASSERT_TRUE(pump_until([&] { return !page.message.empty(); }));
    EXPECT_EQ(page.message[0], c.heading);
    // The message must not replace the address in the tab, since the retry below has to come back
    // to it.
    EXPECT_EQ(tabs_.tabs[id].address, c.address);
    // F5, with the server answering now: the page comes back on its address.
    up_ = true;
    b.browser_command(page, 3);
    const std::string title = c.address == a ? "Page A" : "Later";
    // Both parts are needed: on `a` the title had this value before the failure, so it proves
    // little without the message being gone.
    ASSERT_TRUE(pump_until([&] { return page.message.empty() && tabs_.tabs[id].title == title; }))
        << (page.message.empty() ? "" : page.message[1]);
    EXPECT_EQ(tabs_.tabs[id].address, c.address);
  }
}

TEST_F(BrowserPageTest, APageIsProjectedIntoBlocksOfCells) {
  panes::Browser& b = make();
  tabs_.tabs[1] = {};
  panes::BrowserPage& page = b.page_for(1, "");
  b.wb_load(page, server_->url() + "/doc");
  // Compares whole blocks, not parts of them, so stray text in a block makes the wait fail.
  auto shows = [&](const std::string& text) {
    for (const auto& blk : page.blocks)
      if (text_of(blk) == text) return true;
    return false;
  };
  // The picture's own size once it has loaded; before that the page may be projected with the
  // box it takes while loading.
  ASSERT_TRUE(pump_until([&] {
    // shown_images holds indexes into page.images, so the size is read through it.
    return shows("\u25a7") && page.shown_images.size() == 1 &&
           page.images[static_cast<size_t>(page.shown_images[0])].width == 2;
  }));
  EXPECT_EQ(tabs_.tabs[1].title, "Doc");
  EXPECT_GT(page.generation, 0);
  std::vector<std::string> texts;
  for (const auto& blk : page.blocks) texts.push_back(text_of(blk));
  // The paragraph with display:none leaves no block at all, and each table row becomes one block
  // with " | " after every cell, the last included.
  EXPECT_EQ(texts, (std::vector<std::string>{"Heading", "Some bold text and a link.", "Name | Size | ", "x | 12 | ",
                                             "\u25a7"}));
  const panes::BrowserBlock& heading = page.blocks[0];
  // Bit 1 of a cell's style is bold; a heading has it on all its cells.
  EXPECT_TRUE(std::all_of(heading.cells.begin(), heading.cells.end(), [](auto& c) { return c.style & 1; }));
  // The link's cells carry its action and colour; the bold word is bold, the rest plain.
  const panes::BrowserBlock& para = page.blocks[1];
  const std::string ptext = text_of(para);
  // This paragraph is plain ASCII, so the byte offset is also the cell index.
  const size_t link = ptext.find("a link");
  EXPECT_NE(para.cells[link].action, 0);
  EXPECT_EQ(para.cells[link].fg, panes::kLinkColour);
  EXPECT_EQ(para.cells[0].action, 0);
  EXPECT_EQ(para.cells[ptext.find("bold")].style & 1, 1);
  EXPECT_EQ(para.cells[0].style, 0);
  ASSERT_EQ(page.shown_images.size(), 1u);
  const panes::BrowserImage& img = page.images[static_cast<size_t>(page.shown_images[0])];
  EXPECT_EQ(img.src, server_->url() + "/dot.png");
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.height, 2);
  EXPECT_EQ(page.blocks[4].cells[0].ch, 1u);
  // The picture is fetched through the browser and decoded.
  ASSERT_TRUE(pump_until([&] { return !page.images[0].pixels.empty() || page.images[0].failed; }));
  // The wait above also ends when the picture is marked failed, so a decoding error shows here at
  // once and not as a timeout.
  EXPECT_EQ(page.images[0].pixel_width, 2u);
  EXPECT_EQ(page.images[0].pixel_height, 2u);
  // Four bytes per pixel, red first and opacity last, so index 3 is still the first pixel.
  EXPECT_EQ(page.images[0].pixels[0], 255);  // red, opaque
  EXPECT_EQ(page.images[0].pixels[3], 255);

  // Projected again as it was (a resize, a load, a focus do that), the page keeps its
  // generation: what the grid named, for a click or a menu begun on it, still holds.
  const int32_t same = page.generation;
  // The version changes with a repeated projection while the generation does not. Waiting for it
  // proves that the page was projected again; without that the generation check would pass before
  // anything had happened.
  const int32_t version = page.content_version;
  b.link().send(page.session_id, "Runtime.evaluate", R"js({"expression":"dispatchEvent(new Event('resize'))"})js",
                nullptr);
  ASSERT_TRUE(pump_until([&] { return page.content_version != version && !page.projecting; }));
  EXPECT_EQ(page.generation, same);

  // A change in the page comes back as a new projection.
  const int32_t gen = page.generation;
  b.link().send(page.session_id, "Runtime.evaluate",
                R"({"expression":"document.querySelector('h1').textContent='Changed'"})", nullptr);
  ASSERT_TRUE(pump_until([&] { return shows("Changed"); }));
  // Different content must move the generation on, the opposite of the resize above, so that
  // actions taken from the old blocks can be told from current ones.
  EXPECT_GT(page.generation, gen);
}

// Each column's text of a table row, or the block's text.
std::vector<std::string> columns_of(const panes::BrowserBlock& b) {
  // A block without columns comes back as a single entry, so the article test can compare both
  // kinds in one way.
  if (!b.columns) return {text_of(b)};
  std::vector<std::string> out;
  size_t from = 0;
  // Each end is a cell index, exclusive and counted from the start of the row: "Country" and
  // "Nowhere" end at 7 and 14. An empty column repeats the end before it, so "Population" with
  // nothing beside it has 10 and 10.
  for (int32_t end : b.column_ends) {
    panes::BrowserBlock part;
    part.cells.assign(b.cells.begin() + static_cast<long>(from), b.cells.begin() + end);
    out.push_back(text_of(part));
    from = static_cast<size_t>(end);
  }
  return out;
}

TEST_F(BrowserPageTest, AnEncyclopediaArticleBecomesADocumentWithItsTablesInColumns) {
  ASSERT_FALSE(encyclopedia_.empty());
  panes::Browser& b = make();
  tabs_.tabs[1] = {};
  panes::BrowserPage& page = b.page_for(1, "");
  b.wb_load(page, server_->url() + "/wiki/Tarn_Valley");
  // The ordinary projection must be there first, because the adapter list changed next lives in
  // the loaded page.
  ASSERT_TRUE(pump_until([&] { return page.generation > 0 && tabs_.tabs[1].title == "Tarn Valley - Wikipedia"; }));
  // The adapter's hosts are a setting: this loopback server is taken as one of them.
  b.wb_eval(page, "globalThis.vexmoorSiteAdapters[0].hosts.push('127.0.0.1')", panes::EVAL_NONE, 0, page.generation);
  // Changing the list does not alter the document, so a resize event is sent to have the page
  // projected again, now with the adapter.
  b.link().send(page.session_id, "Runtime.evaluate", R"js({"expression":"dispatchEvent(new Event('resize'))"})js",
                nullptr);
  // This first line comes from the adapter's layout, so seeing it shows that the adapter has taken
  // over.
  ASSERT_TRUE(pump_until([&] { return !page.blocks.empty() && text_of(page.blocks[0]) == "WIKIPEDIA · en"; }));

  struct Want {
    std::vector<std::string> columns;
    bool rule = false, header = false, dim = false;
    // One bit per column, the lowest for the first: 7 is binary 111, so Year, People and Change
    // are numeric and Notes is not.
    uint32_t numeric = 0;
  };
  const std::vector<Want> want = {
      {{"WIKIPEDIA · en"}, false, false, true},
      {{"Tarn Valley"}, true},
      {{"For the river, see Tarn River."}, false, false, true},
      {{"The Tarn Valley is a valley along the river Tarn.[1]"}},
      {{"Its villages keep sheep and slate."}},
      {{"Tarn Valley"}, false, false, true},
      {{"Country", "Nowhere"}},
      {{"Highest point", "Mount Keld"}},
      {{"Population", ""}, false, true},
      {{"Total", "56,789"}},
      {{"Contents  History  ·  Population  ·  References"}},
      {{"History"}, true},
      {{"Slate was first cut here in 1790."}},
      {{"• The first quarry"}},
      {{"• The railway"}},
      {{"• Its bridge"}},
      {{"Population"}, true},
      {{"People by census"}, false, false, true},
      {{"Year", "People", "Change", "Notes"}, false, true, false, 7},
      {{"1990", "12,000", "+1.5%", "mill"}, false, false, false, 7},
      {{"2000", "13,250", "\u22120.4%", "road"}, false, false, false, 7},
      {{"2010", "9,800", "+12%", "flood"}, false, false, false, 7},
      {{"References"}, true},
      {{"[1] A survey of the valley."}},
  };
  // Joined lines for failure messages alone; the comparison itself uses the columns.
  std::vector<std::string> got;
  for (const auto& blk : page.blocks) {
    std::string line;
    for (const std::string& c : columns_of(blk)) line += (line.empty() ? "" : " | ") + c;
    got.push_back(line);
  }
  // Stops the test on a different count, since the loop and the fixed indexes below would read
  // past the end.
  ASSERT_EQ(page.blocks.size(), want.size()) << testing::PrintToString(got);
  int32_t infobox = 0, census = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const panes::BrowserBlock& blk = page.blocks[i];
    SCOPED_TRACE(got[i]);
    EXPECT_EQ(columns_of(blk), want[i].columns);
    EXPECT_EQ(blk.rule, want[i].rule);
    EXPECT_EQ(blk.header, want[i].header);
    EXPECT_EQ(blk.numeric, want[i].numeric);
    if (want[i].dim) EXPECT_TRUE(blk.cells.at(0).style & 2);
    // Tables are told apart by width, two columns for the infobox and four for the census. Each
    // row overwrites the id, so these end up with the last row's, and the earlier rows are
    // compared with it below.
    if (blk.columns) (want[i].columns.size() == 2 ? infobox : census) = blk.table;
  }
  // Each table's rows share one id; the last row of each ends with a blank row.
  EXPECT_GT(infobox, 0);
  EXPECT_GT(census, 0);
  EXPECT_NE(infobox, census);
  for (size_t i : {6u, 7u, 8u}) EXPECT_EQ(page.blocks[i].table, infobox);
  for (size_t i : {18u, 19u, 20u}) EXPECT_EQ(page.blocks[i].table, census);
  // Block 20 is the row for 2000, inside the census table, so it has no gap; 21 and 9 are the last
  // rows of the two tables.
  EXPECT_EQ(page.blocks[20].gap, 0);
  EXPECT_EQ(page.blocks[21].gap, 1);
  EXPECT_EQ(page.blocks[9].gap, 1);
  // The list's items hang under their text, the nested one two columns in.
  EXPECT_EQ(page.blocks[13].hang, 2);
  // The hanging indent equals the width of the marker, two cells for "• " and four for "[1] ", so
  // wrapped lines start under the text and not under the marker.
  EXPECT_EQ(page.blocks[13].indent, 0);
  EXPECT_EQ(page.blocks[15].indent, 2);
  EXPECT_EQ(page.blocks[23].hang, 4);

  // A link of the contents line leads to its section's heading.
  const panes::BrowserBlock& contents = page.blocks[10];
  // A byte offset: the "·" before the word takes two bytes but one cell, so this is 23 while the
  // word starts at cell 22. Index 23 is its second letter, still within the link.
  const size_t at = text_of(contents).find("Population");
  const int16_t action = contents.cells.at(at).action;
  ASSERT_NE(action, 0);
  b.browser_action(page, action);
  // The page was loaded at its top, so any row above 0 shows that the action moved it.
  ASSERT_TRUE(pump_until([&] { return page.scroll_row > 0; }));
}

TEST_F(BrowserPageTest, WithoutChromiumThePageSaysHowToInstallIt) {
  // Set before the browser exists, since the host is a child process and takes its environment
  // when it starts. SetUp has saved the earlier value and TearDown puts it back.
  plat::setEnv("VEXMOOR_TERM_CHROME_EXECUTABLE", "/nonexistent");
  panes::Browser& b = make();
  tabs_.tabs[1] = {};
  panes::BrowserPage& page = b.page_for(1, "");
  // Even the built-in welcome page is drawn by Chromium, so it fails in the same way as an outside
  // address.
  b.wb_load(page, "vexmoor:welcome");
  ASSERT_TRUE(pump_until([&] { return !page.message.empty(); }));
  EXPECT_EQ(page.message, (std::vector<std::string>{
                              "Chrome browsing unavailable",
                              "Install Chromium (sudo apt-get install chromium) to browse inside vexmoor.",
                              "Install Chromium (sudo apt-get install chromium), then press F5 to retry.",
                          }));
  // The tab takes the message's heading as its title, so the failure can be read from the tab as
  // well as the page.
  EXPECT_EQ(tabs_.tabs[1].title, "Chrome browsing unavailable");
  EXPECT_FALSE(tabs_.tabs[1].loading);
  EXPECT_FALSE(page.started);
}

}  // namespace
