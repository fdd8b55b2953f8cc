// The shell's pure rules, without a display: navigation, who may send page messages, the JSON
// readers, safe names, links, bug contexts, menus and the sign-in's small pieces.
#include <climits>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accounts.h"
#include "bridge.h"
#include "chatpage.h"
#include "deskjson.h"
#include "menu.h"
#include "nav.h"
#include "panes.h"
#include "platgtk/plat.h"
#include "signin.h"

namespace {

// Calls the shell's rules directly with tables of inputs and wanted answers, so no window or web
// view has to exist. Tests built on the Rules fixture share the process-wide login and navigation
// state, which SetUp puts into a known form first; the plain tests set up no such state. Most
// loops print the input after a failed check, which tells the rows of a table apart.
constexpr const char* kBase = "https://svc.example";

// The login and navigation state outlives a test, so what one test leaves behind the next one
// sees. Only these three values are set again: a test that changes another, such as the account,
// has to put it back itself.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_login().base = kBase;
    desk_nav().on_welcome = 0;
    desk_nav().last_app = "/app/";
  }
};

// The wanted numbers are desk_nav_decide's answers: 0 stays in the view, 1 goes nowhere, 2 opens
// in the browser, 3 is a sign-in page. The host is compared without regard to case. A host that
// merely begins like ours is an ordinary web link, hence 2, and "/research/" with its slash is not
// the research page.
TEST_F(Rules, NavigationTable) {
  struct Case {
    std::string url;
    int want;
  } cases[] = {
      {"https://svc.example/app/", 0},
      {"https://svc.example/app", 0},
      {"https://SVC.example/app/#s=1", 0},
      {"https://svc.example/app/people", 0},
      {"https://svc.example/login?x", 3},
      {"https://svc.example/signin/web", 3},
      {"https://svc.example/signin/app?state=x", 3},
      {"https://svc.example/signin/ticket#t=1", 0},
      {"https://svc.example/pricing", 2},
      {"https://svc.example", 2},
      {"https://svc.example/", 2},
      {"https://svc.example.evil.test/app/", 2},
      {"https://svc.examplex/app/", 2},
      {"https://svc.example/research", 0},
      {"https://svc.example/research?draft=1", 0},
      {"https://svc.example/research#x", 0},
      {"https://svc.example/research/", 2},
      {"https://svc.example/researcher", 2},
      {"https://svc.example.evil.test/research", 2},
      {"about:blank", 0},
      {"data:text/html,x", 0},
      {"mailto:a@b.c", 2},
      {"http://other.example/", 2},
      {"file:///etc/passwd", 1},
      {"javascript:alert(1)", 1},
      {"vexmoor://app/", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(desk_nav_decide(c.url.c_str()), c.want) << c.url;
}

// The steps build on one another, so their order matters: each checks what the earlier addresses
// left in last_app and off_chat.
TEST_F(Rules, ResearchKeepsTheReturnPageAndOffChatFollowsThePath) {
  desk_nav_decide("https://svc.example/app/mail");
  EXPECT_EQ(desk_nav().last_app, "/app/mail");
  EXPECT_EQ(desk_nav().off_chat, 1);
  desk_nav_decide("https://svc.example/research?draft=1");
  EXPECT_EQ(desk_nav().last_app, "/app/mail");
  desk_nav_decide("https://svc.example/signin/ticket#t=x");
  EXPECT_EQ(desk_nav().last_app, "/app/mail");  // sign-in pages are never a return point
  desk_nav_decide("https://svc.example/app/#s=2");
  EXPECT_EQ(desk_nav().off_chat, 0);
  EXPECT_EQ(desk_nav().last_app, "/app/#s=2");
}

TEST_F(Rules, ChatPath) {
  for (const char* p : {"/app", "/app/", "/app#x", "/app/#s=1", "/app?q", "/app/?q"}) EXPECT_TRUE(path_is_chat(p)) << p;
  for (const char* p : {"/apple", "/app/mail#x", "/app/people", "/", ""}) EXPECT_FALSE(path_is_chat(p)) << p;
}

// The welcome page is loaded from HTML text and has no service address, so blank, data and empty
// sources may send only while it is up. A null source may not send even then, and the research
// page is refused in both states.
TEST_F(Rules, WhoMaySend) {
  struct Case {
    const char* src;
    int welcome;
    int want;
  } cases[] = {
      {"https://svc.example/app/", 0, 1},
      {"https://svc.example", 0, 1},
      {"https://svc.example?x", 0, 1},
      {"https://svc.example/research", 0, 0},
      {"https://svc.example/research?x=1", 0, 0},
      {"https://svc.example/research", 1, 0},
      {"https://svc.example.evil.test/app/", 0, 0},
      {"https://other.example/app/", 0, 0},
      {"about:blank", 0, 0},
      {"about:blank", 1, 1},
      {"data:text/html,x", 1, 1},
      {"", 1, 1},
      {"", 0, 0},
      {nullptr, 1, 0},
  };
  for (const auto& c : cases) {
    desk_nav().on_welcome = c.welcome;
    EXPECT_EQ(desk_message_allowed(c.src), c.want) << (c.src ? c.src : "(null)") << " welcome=" << c.welcome;
  }
}

TEST(Json, Readers) {
  auto str = [](const char* text, const char* name, size_t size = 32) {
    return jstr(desk_json_read(text), name, size);
  };
  auto num = [](const char* text, const char* name, long long def) { return jnum(desk_json_read(text), name, def); };
  EXPECT_EQ(str("{\"t\": \"term.open\",\"x\":\"a\\\"b\"}", "x"), "a\"b");
  EXPECT_EQ(str("{\"x\":5}", "x"), "");
  // The size counts the terminating zero, as for a C buffer: 4 leaves room for "abc".
  EXPECT_EQ(str("{\"x\":\"abcdefgh\"}", "x", 4), "abc");
  EXPECT_EQ(num("{\"id\":42,\"tid\":-3}", "tid", 0), -3);
  // A member of the wrong type gives the default, just like a missing one.
  EXPECT_EQ(num("{\"id\":\"x\"}", "id", 9), 9);
  EXPECT_EQ(num("{\"id\" : 12}", "id", 0), 12);
  EXPECT_EQ(num("{}", "id", 5), 5);
  EXPECT_EQ(num("{\"id\":2.9}", "id", 5), 2);
  // A number out of range is held at the limit of the result type instead of giving the default, 5
  // here. The next check shows the same for int at the lower end.
  EXPECT_EQ(num("{\"id\":1e300}", "id", 5), LLONG_MAX);
  EXPECT_EQ(jint(desk_json_read("{\"id\":-1e300}"), "id", 5), INT_MIN);
  const char* m = "{\"a\":{\"on\":false},\"s\":\"on\\\"x\",\"on\":true}";
  EXPECT_TRUE(jtrue(desk_json_read(m), "on"));  // the nested "on" and the one inside a string are skipped
  EXPECT_FALSE(jhas(desk_json_read("[1]"), "on"));
  // Without the colon the text is not JSON, so the message as a whole counts as having no members.
  EXPECT_FALSE(jhas(desk_json_read("{\"on\" true}"), "on"));
  EXPECT_EQ(str("{\"e\":\"a\\n\\u00e9\\ud83d\\ude00\\/\"}", "e"), "a\n\xC3\xA9\xF0\x9F\x98\x80/");
  // Half a pair on its own can't be written as UTF-8 and turns into the replacement character,
  // bytes EF BF BD.
  EXPECT_EQ(str("{\"e\":\"\\ud800x\"}", "e"), "\xEF\xBF\xBDx");
  // An escaped zero is replaced as well; kept as a zero byte, it would end the text early wherever
  // it is used as a C string.
  EXPECT_EQ(str("{\"e\":\"\\udc00\\u0000x\"}", "e"), "\xEF\xBF\xBD\xEF\xBF\xBDx");
  // Size 4 leaves three bytes. The first character takes two, and the second would need a fourth
  // byte, so it is left out whole.
  EXPECT_EQ(str("{\"e\":\"\xC3\xA9\xC3\xA9\"}", "e", 4), "\xC3\xA9");  // never half a character
  EXPECT_FALSE(jget(desk_json_read("{\"e\":1}"), "e").is_string());
}

// Outside text the reader must not be misled by: each case reads as the plain message does.
TEST(Json, OddInputReadsAsThePlainMessage) {
  // Valid JSON nested 5000 levels deep, to show that depth alone neither breaks the reader nor
  // hides the members before it.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string odd, plain;
  } cases[] = {
      {R"({"t":"signin","x":{"add":true}})", R"({"t":"signin"})"},
      {R"({"t":"signin","x":[{"add":1}],"s":"\"add\":true"})", R"({"t":"signin"})"},
      {R"({"t":"one","on":true,"on":false})", R"({"t":"one","on":true})"},
      {R"({"t":"one","t":"signout","on":true})", R"({"t":"one","on":true})"},
      {R"({"t":"one","on":true,"x":)" + deep + "}", R"({"t":"one","on":true})"},
      {R"({"t":"one","on":true,"x":[[{"y":)" + deep + "}]]}", R"({"t":"one","on":true,"x":[[{}]]})"},
      {"{\"t\":\"one\",\"on\":true,\"x\":\"\xFF\xC3\"}",
       "{\"t\":\"one\",\"on\":true,\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  // The two trees may differ, so the comparison is made on what the readers return. Where a name
  // occurs twice the first one counts: "t":"one" followed by "t":"signout" reads as "one".
  for (const auto& c : cases) {
    nlohmann::json odd = desk_json_read(c.odd), plain = desk_json_read(c.plain);
    EXPECT_TRUE(plain.is_object()) << c.plain;
    EXPECT_EQ(jtrue(odd, "on"), jtrue(plain, "on")) << c.odd;
    EXPECT_EQ(jstr(odd, "x", 32), jstr(plain, "x", 32)) << c.odd;
    EXPECT_EQ(jstr(odd, "t", 32), jstr(plain, "t", 32)) << c.odd;
    // "add" occurs in these rows only inside other members or strings, so it must read as absent,
    // both as a flag and as a number.
    EXPECT_EQ(jtrue(odd, "add") || jnum(odd, "add", 0), false) << c.odd;
  }
  // A wanted name inside another member is no member: {"x":{"add":true}} does not ask to add.
  EXPECT_FALSE(jtrue(desk_json_read(R"({"x":{"add":true}})"), "add"));
  EXPECT_TRUE(jtrue(desk_json_read(R"({"x":{"add":false},"add":true})"), "add"));
  // Not JSON at all, or not an object: every member is absent.
  for (const char* bad : {"", "{", "{\"t\":\"one\"", "[1,2]", "\"t\"", "{\"t\":\"one\"}x", "\xFF"})
    EXPECT_EQ(jstr(desk_json_read(bad), "t", 32), "") << bad;
}

TEST(Json, EscapeAndSessionIds) {
  EXPECT_EQ(jquote("a\"b\\c\n<&>\x01"), "\"a\\\"b\\\\c\\n<&>\\u0001\"");
  // The limit is not a length: in this case and the next it is the last position at which a
  // character may still start. With 2, the letters at 0, 1 and 2 are kept, which makes three.
  EXPECT_EQ(jquote("abcdef", 2), "\"abc\"");
  EXPECT_EQ(jquote("a\xC3\xA9"
                   "b",
                   1),
            "\"a\xC3\xA9\"");  // a character is never cut in half
  EXPECT_EQ(jquote(nullptr), "\"\"");
  EXPECT_EQ(jwrite({{"t", "x"}, {"a", 1}, {"on", true}}), R"({"t":"x","a":1,"on":true})");
  EXPECT_TRUE(sid_ok("s-1_X"));
  for (const char* s : {"a b", "a;b", "a\"b", "a$b", "a/b"}) EXPECT_FALSE(sid_ok(s)) << s;
  // 40 bytes is the first length refused, and 39 in the next line the longest accepted.
  EXPECT_FALSE(sid_ok(std::string(40, 'a').c_str()));
  EXPECT_TRUE(sid_ok(std::string(39, 'a').c_str()));
}

// Each byte outside the permitted set becomes "_", so a two-byte letter gives two. Dots are kept
// within a name, but "." and ".." as a whole would mean the folder itself or its parent, and an
// empty name would mean no folder, so these become "_".
TEST(Names, SafeFolderNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"dev@vexmoor.test", "dev@vexmoor.test"},
               {"a/b", "a_b"},
               {"../../x", ".._.._x"},
               {"..", "_"},
               {".", "_"},
               {"", "_"},
               {"a b\\c", "a_b_c"},
               {"\xC3\xA9", "__"}};
  for (const auto& c : cases) EXPECT_EQ(desk_safe_name(c.in), c.want) << c.in;
  // Long names are cut to 199 bytes.
  EXPECT_EQ(desk_safe_name(std::string(300, 'a').c_str()).size(), 199u);
}

// Plain http is accepted only for this machine itself, any other server needs https. The host has
// to match as a whole: "127.0.0.1.evil" begins like the local address but is another host.
TEST(Names, ServerUrl) {
  EXPECT_TRUE(server_url_ok("HTTPS://svc.example"));
  EXPECT_TRUE(server_url_ok("http://127.0.0.1:8080"));
  EXPECT_TRUE(server_url_ok("http://localhost:1"));
  EXPECT_FALSE(server_url_ok("http://svc.example"));
  EXPECT_FALSE(server_url_ok("http://127.0.0.1.evil:80"));
}

// A link's path must lie under "/app" and hold no quotes, spaces, backslashes, angle brackets or
// "..". One that starts with "//" would name another host when resolved as an address.
TEST(Links, PathRules) {
  for (const char* p : {"/app", "/app/#s=s207", "/app/sessions", "/app#x"}) EXPECT_TRUE(desk_link_path_ok(p)) << p;
  for (const char* p : {"/login", "//evil.example/app/", "/app/../x", "/app/\"<x>", "", "/apple", "/app/ x", "/app/\\x",
                        "/app/`x`", "/app/'x'"})
    EXPECT_FALSE(desk_link_path_ok(p)) << p;
  EXPECT_FALSE(desk_link_path_ok(nullptr));
  // Every character here is allowed; the path is refused for its length alone.
  EXPECT_FALSE(desk_link_path_ok(("/app/" + std::string(600, 'a')).c_str()));
}

TEST(Bugs, Context) {
  char out[1300];
  ASSERT_TRUE(desk_bug_from(out, sizeof out, "agents-session-menu", "a \"q\"\n", "claude", "s-1", 3));
  EXPECT_STREQ(
      out,
      "{\"screen\":\"agents-session-menu\",\"title\":\"a \\\"q\\\"\\n\",\"provider\":\"claude\",\"sid\":\"s-1\","
      "\"agentTab\":3,\"os\":\"Linux\"}");
  // Null fields are accepted, and a missing screen is reported as "chat".
  ASSERT_TRUE(desk_bug_from(out, sizeof out, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(jstr(desk_json_read(out), "screen"), "chat");
  // A buffer too small for the whole object makes the call fail, so half a JSON text is never
  // reported as a success.
  EXPECT_FALSE(desk_bug_from(out, 20, "chat", "", "", "", 0));
}

TEST(Signin, QueryAndPkce) {
  char out[32];
  query_get("state=s&code=a%2Bb+c&x=1", "code", out, sizeof out);
  EXPECT_STREQ(out, "a+b c");
  // The name must match from its start: "xcode" ends in "code" but is a different parameter.
  query_get("xcode=1&code=2", "code", out, sizeof out);
  EXPECT_STREQ(out, "2");
  EXPECT_EQ(query_get("a=1", "code", out, sizeof out), 0);
  // `out` still held "2" from the call before; a parameter that isn't found has to empty it.
  EXPECT_STREQ(out, "");
  // The value ends at the space, as it would in an HTTP request line, and "%zz", which is no valid
  // escape, stays as written.
  query_get("code=ab%zz HTTP", "code", out, sizeof out);
  EXPECT_STREQ(out, "ab%zz");
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(renew_next_wait(0), 5);
  int w = 0;
  std::string seq;
  // Each wait is computed from the one before: 5 doubles to 40, and the next would be 80 but is
  // held at 60.
  for (int i = 0; i < 7; i++) seq += std::to_string(w = renew_next_wait(w)) + " ";
  EXPECT_EQ(seq, "5 10 20 40 60 60 60 ");
}

TEST_F(Rules, MenuTable) {
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  bool quit = false, chrome = false;
  int tabRows = 0;
  for (int i = 0; i < n; i++) {
    if (rows[i].command == 104) {
      char l[64];
      // The last argument keeps the "&" that marks the menu's access key, so the label is "&Quit"
      // and not "Quit".
      desk_menu_label(&rows[i], l, sizeof l, 1);
      EXPECT_STREQ(l, "&Quit");
      quit = true;
    }
    if (rows[i].command == 145 || rows[i].command == 130 || rows[i].command == 131) tabRows++;
    if (rows[i].command == 129) chrome = true;
  }
  EXPECT_TRUE(quit);
  EXPECT_EQ(tabRows, 3) << "the tab strip brings its rows";
  EXPECT_FALSE(chrome) << "no Chrome tabs here";
  // Command 151 has two roles: on the welcome page it offers to sign in, and with an account it is
  // a disabled line that says who is signed in.
  desk_nav().on_welcome = 1;
  EXPECT_EQ(desk_cmd_enabled(102), 0);
  EXPECT_EQ(desk_cmd_enabled(151), 1);
  EXPECT_STREQ(desk_menu_dynamic_label(151), "Sign &in...");
  desk_nav().on_welcome = 0;
  desk_login().account = "a@b.c";
  EXPECT_EQ(desk_cmd_enabled(151), 0);
  EXPECT_STREQ(desk_menu_dynamic_label(151), "Signed in as a@b.c");
  // SetUp doesn't reset the account, so it is cleared here for the tests that follow.
  desk_login().account.clear();
}

TEST_F(Rules, Accelerators) {
  desk_build_accels();
  // Returns 0 when no entry matches, so a wanted 0 below means that the key has no shortcut. Key
  // and modifiers must both match exactly.
  auto find = [](unsigned key, int mods) {
    for (int i = 0; i < desk_accels().n; i++)
      if (desk_accels().acc[i].key == key && desk_accels().acc[i].mods == mods) return desk_accels().acc[i].command;
    return 0;
  };
  EXPECT_EQ(find('n', 1), 100);
  // The modifiers are added up: 3 is Ctrl (1) and Shift (2). The key stays a small letter even
  // with Shift.
  EXPECT_EQ(find('e', 3), 123);
  EXPECT_EQ(find(' ', 3), 154);
  EXPECT_EQ(find('+', 1), 114);
  EXPECT_EQ(find(0xffbe, 0), 135);  // F1
  EXPECT_EQ(find('c', 1), 0) << "Ctrl+C stays with the page";
  EXPECT_EQ(find('5', 1), 32516);
  EXPECT_EQ(find(0xff09, 1), 133);
  // 0 means that the shell didn't take the key press.
  EXPECT_EQ(desk_key('c', 1, 0), 0);
  EXPECT_EQ(desk_key('n', 0, 0), 0) << "no Ctrl, no shortcut";
  struct KeyCase {
    int command;
    char key;
    int flags;
    const char* text;
  } keys[] = {{123, 'E', MF_SHIFT, "Ctrl+Shift+E"},
              {154, ' ', MF_SHIFT, "Ctrl+Shift+Space"},
              {100, 'N', 0, "Ctrl+N"},
              {135, '1', MF_FKEY, "F1"},
              {104, 'Q', 0, "Alt+F4"},
              {9, 0, 0, ""}};
  for (const auto& k : keys) {
    // The empty braces set the remaining members to null or zero; only the three filled in here
    // matter for the key text. Command 104 shows "Alt+F4" although its row holds "Q", so there the
    // command decides and not the key.
    menu_row r{};
    r.command = k.command;
    r.key = k.key;
    r.flags = k.flags;
    EXPECT_EQ(desk_menu_keys(r), k.text) << k.command;
  }
  std::string sheet = keys_sheet_text();
  // A line of the sheet is the key, a tab and the label without its "&" mark. Line breaks only
  // separate lines, so there is none at the end.
  EXPECT_NE(sheet.find("Ctrl+Shift+Space\tTalk to Vexmoor"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("F1\tLearn how AI models work"), std::string::npos);
  EXPECT_NE(sheet.back(), '\n');
}

}  // namespace

// An empty answer means that the request is refused. The bare origin stands for index.html, and a
// query or fragment is dropped before the file name is formed. Percent signs are refused, not
// decoded, so "%2F" can't bring in a slash, and empty or dot-only parts of a path are refused as
// well.
TEST(LocalPage, RequestsNameOnlyPlainFilesOfThePageFolder) {
  const char* o = "vxm-agents://agents/";
  const struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"vxm-agents://agents/", "/d/page/index.html"},
      {"vxm-agents://agents/index.html", "/d/page/index.html"},
      {"vxm-agents://agents/index.html#x", "/d/page/index.html"},
      {"vxm-agents://agents/index.html?a=1", "/d/page/index.html"},
      {"VXM-AGENTS://agents/font.png", "/d/page/font.png"},
      {"vxm-agents://agents/sub/a-b_c.js", "/d/page/sub/a-b_c.js"},
      {"vxm-agents://agents/../secret", ""},
      {"vxm-agents://agents/sub/../../x", ""},
      {"vxm-agents://agents/.../x", ""},
      {"vxm-agents://agents//etc/passwd", ""},
      {"vxm-agents://agents/a%2F..%2Fb", ""},
      {"vxm-agents://agents/a\\b", ""},
      {"vxm-agents://agents/sub/", ""},
      {"vxm-agents://other/index.html", ""},
      {"vxm-agentsx://agents/index.html", ""},
      {"file:///d/page/index.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat_page_file(o, "/d/page", c.uri), c.want) << c.uri;
  EXPECT_EQ(plat_page_file(o, "/d/page", nullptr), "");
  // An empty origin must match nothing; taken as a plain prefix it would match every address.
  EXPECT_EQ(plat_page_file("", "/d/page", "vxm-agents://agents/"), "");
}
