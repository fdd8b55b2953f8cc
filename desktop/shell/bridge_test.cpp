// Page messages as the app handles them, seen through their effects on files and state
// (without a view, the app's answers to the page have nowhere to go).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "deskenv.h"
#include "accounts.h"
#include "bridge.h"
#include "deskjson.h"
#include "chatpage.h"
#include "menu.h"
#include "nav.h"
#include "platgtk/plat.h"
#include "signin.h"

namespace fs = std::filesystem;

namespace {

// Feeds messages and menu commands to the app and checks what they leave behind: files in the data
// directory, logs of dialogs and of the strip, and the shared page and navigation state. Addresses
// opened outside land in a file that stands in for the browser, which the fixture sets up and
// empties. The state belongs to the process and outlives a test, so each test first sets the
// fields it depends on. Environment variables take effect at desk_env_reload, so a reload follows
// each group of changes.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Bridge : public ::testing::Test {
 protected:
  std::string browser;
  // The browser variable must be set before the reload that reads it. Removing the file drops an
  // address left by an earlier test, and on_welcome is reset because some tests turn it on.
  void SetUp() override {
    desk_login().base = "https://svc.example";
    fs::create_directories(desk_data_dir());
    browser = std::string(desk_data_dir()) + "/browser.txt";
    plat_setenv("VEXMOOR_DESK_BROWSER_FILE", browser.c_str());
    desk_env_reload();
    fs::remove(browser);
    desk_nav().on_welcome = 0;
  }
  // Reads and removes the file, so each check sees only what was opened since the last one. A
  // missing file reads as "", which is how the tests see that nothing was opened.
  std::string opened() {
    std::string s = slurp(browser);
    fs::remove(browser);
    return s;
  }
};

TEST_F(Bridge, WhatOpensOutside) {
  // An empty want means the message must open nothing. The javascript: case needs the longer
  // raw-string mark because its text contains a closing parenthesis followed by a quote, which
  // would end a plain one.
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {R"({"t":"open","url":"/getting-started"})", "https://svc.example/getting-started"},
      {R"({"t":"open","url":"//evil.example/x"})", ""},
      {R"({"t":"open","url":"https://evil.example/"})", ""},
      {R"({"t":"open.page","url":"https://a.example/p"})", "https://a.example/p"},
      {R"({"t":"open.side","url":"http://a.example/"})", "http://a.example/"},
      {R"j({"t":"open.page","url":"javascript:alert(1)"})j", ""},
      {R"({"t":"open.page","url":"file:///etc/passwd"})", ""},
      {R"({"t":"open.page","url":"HTTPS://a.example/"})", ""},
      {R"({"t":"nonsense","url":"https://a.example/"})", ""},
      {R"({"url":"https://a.example/"})", ""},
  };
  for (const auto& c : cases) {
    desk_message(c.msg);
    EXPECT_EQ(opened(), c.want) << c.msg;
  }
}

TEST_F(Bridge, SettingsThePageDrives) {
  std::string dir = desk_data_dir();
  desk_message(R"({"t":"awake.set","on":false,"id":3})");
  EXPECT_EQ(slurp(dir + "/awake.txt"), "off\n");
  desk_message(R"({"t":"awake.set","on":true})");
  EXPECT_EQ(slurp(dir + "/awake.txt"), "on\n");
  fs::remove(dir + "/one-tree.txt");
  // Sets the cached switch to off, so the next message is a real change. If an earlier test had
  // left it on, desk_one_set would return early and write no file.
  desk_one_cache(0);
  desk_message(R"({"t":"one","on":true})");
  EXPECT_EQ(slurp(dir + "/one-tree.txt"), "1\n");
  // Overwrites the file behind the cache's back. The text survives only if the repeated "on"
  // returns before its write.
  std::ofstream(dir + "/one-tree.txt") << "marker";
  desk_message(R"({"t":"one","on":true})");
  EXPECT_EQ(slurp(dir + "/one-tree.txt"), "marker") << "no change, no write";
  desk_message(R"({"t":"one","on":false})");
  EXPECT_EQ(slurp(dir + "/one-tree.txt"), "0\n");

  // The strip hears the switch with a new state.
  std::string log = dir + "/strip-one.log";
  fs::remove(log);
  plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
  plat_setenv("VEXMOOR_DESK_STRIP_LOG", log.c_str());
  desk_env_reload();
  desk_message(R"({"t":"one","on":true})");
  // The strip's log fills as the UI loop runs, so the loop pumps until the new state shows. The
  // limit of 1000 rounds makes a missing state fail at the check below instead of hanging.
  for (int i = 0; i < 1000 && slurp(log).find("\"t\":\"state\",\"one\":1") == std::string::npos; i++) plat_ui_pump(10);
  EXPECT_NE(slurp(log).find("\"t\":\"state\",\"one\":1"), std::string::npos) << slurp(log);
  unsetenv("VEXMOOR_DESK_STRIP_LOG");
  unsetenv("VEXMOOR_DESK_TEST_HOOKS");
  desk_env_reload();
  // Puts the switch back to off without writing the file, since the cached value would carry over
  // into later tests.
  desk_one_cache(0);
}

TEST_F(Bridge, ReadyOpensTheHeldLinkOrPostsTheHeldMessage) {
  // With ready_once at 0, desk_open_link keeps the path in link_held instead of loading it.
  desk_page().ready_once = 0;
  desk_nav().off_chat = 1;
  desk_open_link("/app/#s=9");
  EXPECT_EQ(desk_page().link_held, "/app/#s=9") << "held until the chat page is ready";
  desk_open_link("/app/../x");
  EXPECT_EQ(desk_page().link_held, "/app/#s=9") << "a refused path holds nothing";
  // This "ready" opens the held link and returns before it gets to off_chat and held_post, so the
  // second half of the test needs another one.
  desk_message(R"({"t":"ready"})");
  EXPECT_EQ(desk_page().ready_once, 1);
  EXPECT_EQ(desk_page().link_held, "");
  desk_nav().off_chat = 1;
  chat_page_post(R"({"t":"menu","cmd":"new-chat"})");
  EXPECT_EQ(desk_page().held_post, R"({"t":"menu","cmd":"new-chat"})") << "off the chat page the message waits";
  desk_message(R"({"t":"ready"})");
  EXPECT_EQ(desk_page().held_post, "");
  EXPECT_EQ(desk_nav().off_chat, 0);
}

TEST_F(Bridge, BugReportsWaitForTheirPicture) {
  desk_page().bug_post.clear();
  desk_page().bug_wait_at = unix_now();  // a picture was asked for just now and has not come
  // Both reports fall within the 4 seconds allowed for a picture, so each only replaces bug_post
  // and nothing is sent yet.
  desk_bug_report(R"({"screen":"first"})");
  desk_bug_report(R"({"screen":"second"})");
  EXPECT_EQ(desk_page().bug_post, R"({"t":"menu","cmd":"bug","from":{"screen":"second"}})") << "the later context wins";
  // The longest context the menu takes stays one JSON message, its context whole.
  std::string big = R"({"screen":"chat","title":")" + std::string(1099 - 28, 'x') + R"("})";
  // The fixed text around the title takes 28 bytes, so 1071 letters make exactly 1099, the longest
  // context desk_bug_report accepts.
  ASSERT_EQ(big.size(), 1099u);
  desk_bug_report(big.c_str());
  nlohmann::json post = desk_json_read(desk_page().bug_post);
  EXPECT_EQ(jget(post, "from").dump(), nlohmann::json::parse(big).dump());
  // Ten seconds is past the limit of 4, so the next report clears bug_wait_at and sends at once,
  // which empties bug_post.
  desk_page().bug_wait_at = unix_now() - 10;  // it never came: the next report goes out without it
  desk_bug_report(nullptr);
  EXPECT_EQ(desk_page().bug_post, "");
  EXPECT_EQ(desk_page().bug_wait_at, 0);
  // On the welcome page desk_bug_report shows its alert and returns before it builds a message.
  desk_nav().on_welcome = 1;
  plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
  desk_env_reload();
  std::string dialogs = std::string(desk_data_dir()) + "/dialogs.txt";
  plat_setenv("VEXMOOR_DESK_TEST_DIALOGS", dialogs.c_str());
  desk_env_reload();
  desk_bug_report(nullptr);
  EXPECT_NE(slurp(dialogs + ".log").find("alert\tReport a bug\tSign in first."), std::string::npos);
  EXPECT_EQ(desk_page().bug_post, "") << "signed out, no report is made";
}

TEST_F(Bridge, WelcomePageCommandsGoThroughDialogs) {
  desk_nav().on_welcome = 1;
  plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
  desk_env_reload();
  std::string dialogs = std::string(desk_data_dir()) + "/menu-dialogs.txt";
  std::ofstream(dialogs) << "-\n0\n";  // the sheet's OK, then the first choice
  plat_setenv("VEXMOOR_DESK_TEST_DIALOGS", dialogs.c_str());
  desk_env_reload();
  desk_command(122);
  std::string log = slurp(dialogs + ".log");
  EXPECT_NE(log.find("alert\tKeyboard shortcuts\tCtrl+T\tNew tab\nCtrl+N\tNew chat\n"), std::string::npos) << log;
  desk_command(102);  // searching chats waits for a sign-in
  // An unchanged log shows that the command raised no dialog.
  EXPECT_EQ(slurp(dialogs + ".log"), log);
  desk_command(139);
  log = slurp(dialogs + ".log");
  EXPECT_NE(log.find("choose\tSign in to see your devices\t"), std::string::npos) << log;
  // Only the start is compared, because the state value that follows is not fixed.
  EXPECT_EQ(opened().rfind("https://svc.example/signin/app?state=", 0), 0u) << "the first choice signs in";
  // Ends the sign-in that the choice above began, so it does not run on into later tests.
  signin_close();
}

TEST_F(Bridge, ZoomSteps) {
  desk_command(116);
  for (int i = 0; i < 10; i++) desk_command(114);
  // Each step multiplies by 1.1: ten steps from 1 give 2.5937 and the eleventh 2.8531. The twelfth
  // would be 3.138 and is held at 3.
  EXPECT_NEAR(desk_nav().zoom, 2.5937, 1e-3);
  desk_command(114);
  EXPECT_NEAR(desk_nav().zoom, 2.8531, 1e-3);
  desk_command(114);
  EXPECT_EQ(desk_nav().zoom, 3);
  desk_command(114);
  EXPECT_EQ(desk_nav().zoom, 3);
  desk_command(116);
  EXPECT_EQ(desk_nav().zoom, 1);
}

// The app's name is added to a page title that lacks it and not repeated in one that has it. An
// empty title, or the welcome page whatever its title, gives the name alone.
TEST_F(Bridge, WindowTitle) {
  struct Case {
    const char* page;
    int welcome;
    const char* want;
  } cases[] = {{"Chats", 0, "Chats - Vexmoor"},
               {"Vexmoor", 0, "Vexmoor"},
               {"About Vexmoor", 0, "About Vexmoor"},
               {"", 0, "Vexmoor"},
               {"Chats", 1, "Vexmoor"}};
  for (const auto& c : cases) {
    desk_nav().on_welcome = c.welcome;
    desk_nav().page_title = c.page;
    EXPECT_EQ(desk_title_text(), c.want) << c.page;
  }
}

}  // namespace
