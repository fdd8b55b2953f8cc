// What the browser tab asks of a page and does with the answers, against the real browser host
// and Debian's chromium: form fields filled through the terminal's editor, a drop-down chosen
// from its menu, the context menu's link items, the inspector, copying and typing into the page.
#include <gtest/gtest.h>

#include "browser_host_fixture_test.h"
#include "platgui/events.h"
#include "termpanes/browser_ui.h"

namespace {

using namespace std::chrono_literals;
using plat::VK_DOWN;
using plat::VK_RETURN;

constexpr const char* kForm = R"(<title>Form</title><h1 id="top">Form heading</h1>
<p><a href="/other">other page</a></p>
<p><input name="name"> <input type="password" name="pw">
<select name="color"><option value="red">Red</option><option value="green">Green</option>
<option value="blue">Blue</option></select> <input id="free" name="free"></p>
<p id="out">nothing yet</p>
<script>
const f = (n) => document.querySelector('[name=' + n + ']');
const show = () => { document.getElementById('out').textContent = 'name=' + f('name').value + ' pw=' +
  f('pw').value.length + ' color=' + f('color').value + ' typed=' + f('free').value; };
addEventListener('change', show, true);
addEventListener('input', show, true);
</script>)";

// A block's text, ASCII and the bullets, as the grid would show it.
std::string text_of(const panes::BrowserBlock& b) {
  std::string out;
  for (const panes::BrowserCell& c : b.cells) {
    if (c.ch < 0x80) out += static_cast<char>(c.ch);
    else if (c.ch == 0x2022) out += "\u2022";
  }
  return out;
}

struct Tabs : panes::PageTabs {
  std::string address_of = "", clip;
  std::vector<std::string> clip_writes;
  std::vector<std::string> opened;
  bool native = false;
  bool alive(uint32_t id) override { return id == 1; }
  void set_address(uint32_t, const std::string& url) override { address_of = url; }
  std::string address(uint32_t) override { return address_of; }
  void set_clipboard(const std::string& t) override { clip_writes.push_back(t); }
  std::string clipboard() override { return clip; }
  bool native_view(uint32_t) override { return native; }
  void set_native_view(uint32_t, bool on) override { native = on; }
  void new_tab(uint32_t, const std::string& url) override { opened.push_back(url); }
  void viewport(uint32_t, int& w, int& h, double& scale) override {
    w = 1000;
    h = 700;
    scale = 1;
  }
};

class BrowserInputTest : public BrowserHostFixture {
 protected:
  void serve(const vxmtest::RawConn& c) override {
    if (c.path() == "/form") c.reply(200, kForm, "text/html");
    else c.reply(200, "<title>Other</title><h1>Other</h1>", "text/html");
  }
  void SetUp() override {
    BrowserHostFixture::SetUp();
    browser_ = std::make_unique<panes::Browser>(link_options(), tabs_);
  }
  void TearDown() override {
    if (browser_) browser_->browser_quit();
    browser_.reset();
    BrowserHostFixture::TearDown();
  }
  template <class F>
  bool pump_until(F ok) {
    return BrowserHostFixture::pump_until(*browser_, ok);
  }
  // The action id, or the node, of the cell where `text` starts on the page; 0 when not shown.
  int32_t at(const std::string& text, bool node = false) {
    for (const auto& b : page_->blocks) {
      const std::string t = text_of(b);
      const size_t i = t.find(text);
      if (i != std::string::npos && i < b.cells.size()) return node ? b.nodes[i] : b.cells[i].action;
    }
    return 0;
  }
  bool shows(const std::string& text) {
    for (const auto& b : page_->blocks)
      if (text_of(b).find(text) != std::string::npos) return true;
    return false;
  }
  // Focuses an element of the page and waits until it is.
  void focus(const std::string& selector) {
    bool done = false;
    browser_->link().send(page_->session_id, "Runtime.evaluate",
                          "{\"expression\":\"document.querySelector('" + selector + "').focus()\"}",
                          [&](const nlohmann::json*, const std::string*) { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
  }
  bool key(int vk, bool ctrl = false) { return browser_->browser_key(*page_, vk, ctrl, false, false); }
  void type(std::string_view s) {
    for (char c : s) browser_->browser_char(*page_, static_cast<unsigned char>(c));
  }

  Tabs tabs_;
  std::unique_ptr<panes::Browser> browser_;
  panes::BrowserPage* page_ = nullptr;
};

TEST_F(BrowserInputTest, FormFieldsMenusAndTheInspectorWorkOnARealPage) {
  page_ = &browser_->page_for(1, "");
  browser_->wb_load(*page_, server_->url() + "/form");
  ASSERT_TRUE(pump_until([&] { return shows("nothing yet") && at("[name"); }));

  // A text field: the editor opens on it, the typed text goes in as one value.
  browser_->browser_action(*page_, at("[name"));
  ASSERT_TRUE(pump_until([&] { return page_->edit_mode == panes::EDIT_FIELD; }));
  type("abc");
  key(VK_RETURN);
  EXPECT_EQ(page_->edit_mode, panes::EDIT_NONE);
  ASSERT_TRUE(pump_until([&] { return shows("name=abc"); }));

  // A password: bullets in the editor, never copied, its length reaches the page.
  browser_->browser_action(*page_, at("[pw"));
  ASSERT_TRUE(pump_until([&] { return page_->edit_mode == panes::EDIT_FIELD; }));
  EXPECT_TRUE(page_->edit_secret);
  type("hunter2");
  key('A', true);
  key('C', true);
  EXPECT_TRUE(tabs_.clip_writes.empty());
  key(VK_RETURN);
  ASSERT_TRUE(pump_until([&] { return shows("pw=7"); }));
  EXPECT_FALSE(shows("hunter2"));

  // The drop-down: its options as the menu, the chosen one set in the page.
  browser_->browser_action(*page_, at("[color"));
  ASSERT_TRUE(pump_until([&] { return page_->menu_kind == panes::MENU_OPTIONS; }));
  std::vector<std::string> labels;
  for (const auto& i : page_->menu_items) labels.push_back(i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Red", "Green", "Blue"}));
  EXPECT_EQ(page_->menu_selected, 0);
  key(VK_DOWN);
  key(VK_RETURN);
  ASSERT_TRUE(pump_until([&] { return shows("color=green"); }));

  // The context menu on the link grows its two link items once the page answers.
  const int32_t link = at("other page");
  ASSERT_NE(link, 0);
  browser_->wb_context_at(*page_, 0, 0, at("other page", true), link);
  EXPECT_EQ(page_->menu_items.size(), 4u);
  ASSERT_TRUE(pump_until([&] { return page_->menu_items.size() == 6; }));
  EXPECT_EQ(page_->menu_items[0].label, "Copy link location");
  key(VK_RETURN);
  ASSERT_EQ(tabs_.clip_writes, (std::vector<std::string>{server_->url() + "/other"}));
  browser_->wb_context_at(*page_, 0, 0, at("other page", true), link);
  ASSERT_TRUE(pump_until([&] { return page_->menu_items.size() == 6; }));
  browser_->wb_menu_choose(*page_, 1);
  EXPECT_EQ(tabs_.opened, (std::vector<std::string>{server_->url() + "/other"}));

  // Inspect the heading: its DOM, style and text.
  browser_->wb_context_at(*page_, 0, 0, at("Form heading", true), 0);
  browser_->wb_menu_choose(*page_, 1);  // "Inspect element"
  ASSERT_TRUE(pump_until([&] { return page_->inspector_open; }));
  ASSERT_GE(page_->inspect_lists[0].size(), 2u);
  EXPECT_EQ(page_->inspect_lists[0][0].text, "<h1>");
  EXPECT_EQ(page_->inspect_lists[0][1].text, "  id = top");
  EXPECT_EQ(page_->inspect_lists[1][1].text, "  display = block");
  EXPECT_EQ(page_->inspect_lists[2][1].text, "Form heading");

  // The native view: typed text goes into the focused field; Ctrl+C copies the page's own
  // selection; a focused password gives nothing.
  tabs_.native = true;
  focus("#free");
  type("xyz");
  ASSERT_TRUE(pump_until([&] { return shows("typed=xyz"); }));
  key('A', true);
  key('C', true);
  ASSERT_TRUE(pump_until([&] { return !tabs_.clip_writes.empty() && tabs_.clip_writes.back() == "xyz"; }))
      << tabs_.clip_writes.back();
  focus("[name=pw]");
  const size_t copies = tabs_.clip_writes.size();
  key('C', true);
  key('L', false);  // a plain key goes to the page
  // The later copy still answers; nothing reaches the clipboard from the password.
  browser_->wb_eval(*page_, "'marker'", panes::EVAL_COPY, 0, page_->generation);
  ASSERT_TRUE(pump_until([&] { return tabs_.clip_writes.size() > copies; }));
  EXPECT_EQ(tabs_.clip_writes.back(), "marker");
  EXPECT_EQ(tabs_.clip_writes.size(), copies + 1);
}

}  // namespace
