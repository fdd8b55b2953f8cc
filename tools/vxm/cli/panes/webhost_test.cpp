// The browser pane's host with Debian's headless chromium and pages of the test's own loopback
// server, driven by the browser tools as an agent's server drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "chromium/chromium.h"
#include "harness/raw_server.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "webhost.h"
#include "webpane.h"
#include "webworld_test.h"

namespace vxm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kShop = R"HTML(<!doctype html><html><head><title>Shop</title></head><body>
<h1>Tea</h1>
<script>window.__vxmAgent = {read: function(){ return {tree: 'forged'}; }};</script>
<form id="f" onsubmit="event.preventDefault(); fetch('/sent');">
<label for="pw">Password</label><input id="pw" type="password">
<label for="note">Note</label><input id="note">
</form>
<button id="buy" onclick="fetch('/clicked')">Buy now</button>
<button id="del" onclick="fetch('/deleted')">Delete account</button>
<p>Welcome to the shop.</p>
</body></html>)HTML";

// Presses that look like nothing and send the page's data all the same.
constexpr const char* kForms = R"HTML(<!doctype html><html><head><title>Forms</title></head><body>
<form id="login" method="post" action="/login">
<label for="user">User</label><input id="user" name="user" value="sam">
<label for="pw">Password</label><input id="pw" name="pw" type="password">
<div role="button" tabindex="0" onclick="document.getElementById('login').submit()">Continue</div>
</form>
<form id="find" method="get" action="/search"><label for="q">Query</label><input id="q" name="q" value="tea"></form>
<a href="#" onclick="fetch('/api/save', {method: 'POST', body: 'x=1'}); return false;">Keep</a>
<button type="button" onclick="document.getElementById('find').submit()">Next</button>
<button type="button" onclick="fetch('/api/item', {method: 'patch', body: 'y'})">Update</button>
<div role="button" tabindex="0" onclick="navigator.sendBeacon('/api/beacon', 'z')">Ping</div>
</body></html>)HTML";

// Fields as pages build them, each asked about or not by what it says it is.
constexpr const char* kFields = R"HTML(<!doctype html><html><head><title>Fields</title></head><body><form>
<input type="text" autocomplete="current-password" aria-label="Your secret" value="hunter-shown">
<input type="text" autocomplete="new-password" aria-label="Choose one">
<label for="m">Password</label><input id="m" type="text" style="-webkit-text-security:disc">
<input aria-label="Account PIN"><input placeholder="Passcode">
<input autocomplete="cc-name" aria-label="Name on card"><input aria-label="Card number">
<input aria-label="Security code"><input placeholder="MM/YY"><input name="cardNumber">
<input autocomplete="one-time-code" aria-label="Code"><input aria-label="Verification code">
<input aria-label="Email"><input aria-label="Spinning class"><input aria-label="Passwords to remember">
</form><form><input maxlength="4" aria-label="Part 1"><input maxlength="4" aria-label="Part 2">
<input maxlength="4" aria-label="Part 3"><input maxlength="4" aria-label="Part 4"></form></body></html>)HTML";

class WebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world.enter(), "");
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token) {
      std::string path = c.path();
      {
        std::lock_guard lk(mu);
        hits.push_back(path);
      }
      if (path == "/shop") c.reply(200, kShop, "text/html");
      else if (path == "/forms") c.reply(200, kForms, "text/html");
      else if (path == "/fields") c.reply(200, kFields, "text/html");
      else c.reply(200, "{}", "application/json");
    });
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }
  void TearDown() override {
    endHost();
    world.leave();
  }
  void endHost() {
    if (stop) stop();
    if (serving.joinable()) serving.join();
    host.reset();
  }
  bool hit(const std::string& path) {
    std::lock_guard lk(mu);
    return std::find(hits.begin(), hits.end(), path) != hits.end();
  }
  bool hitUnder(const std::string& path) {
    std::lock_guard lk(mu);
    return std::any_of(hits.begin(), hits.end(), [&](const std::string& h) { return h.starts_with(path); });
  }
  size_t questions() {
    std::lock_guard lk(mu);
    return asked.size();
  }
  json question(size_t i) {
    std::lock_guard lk(mu);
    return i < asked.size() ? asked[i] : json();
  }
  void start(std::string program) {
    webHostOptions o;
    o.sock = env->root() + "/run/web-pane.sock";
    o.profile = env->root() + "/data/agent-browser";
    o.program = std::move(program);
    o.headless = true;
    o.allowPath = env->configDir() + "/browser-allow.json";
    o.neverAsk = [this](int64_t) { return noask.load(); };
    o.confirm = [this](const std::string& title, const std::string& detail, const std::string& allow) {
      json q = {{"title", title}, {"detail", detail}, {"allow", allow}};
      std::function<bool(const json&)> answer;
      {
        std::lock_guard lk(mu);
        asked.push_back(q);
        answer = answerWith;
      }
      return answer ? answer(q) : yes.load();
    };
    host = std::make_unique<webHost>(o);
    ASSERT_FALSE(host->listen());
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    serving = std::thread([this, c = ctx] { host->serve(c); });
    sock = o.sock;
  }
  std::shared_ptr<browserWeb> agent() {
    auto link = wpDial(sock);
    EXPECT_TRUE(link) << (link ? "" : link.error().text());
    return link ? newWebAgent(*link, "Claude Code (tab 1)", "1") : nullptr;
  }
  std::string err(const base::Result<json>& r) { return r ? "(no error: " + r->dump() + ")" : r.error().text(); }
  // The chromium the tests drive; without one the test is skipped, and false.
  bool haveChromium() {
    program = chromium::findProgram("");
    if (program.empty()) [] { GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh brings it)"; }();
    return !program.empty();
  }
  // An agent's new tab of `path` in a host on the chromium, read once: the agent, the tab, the page.
  void openAndRead(const std::string& path) {
    start(program);
    w = agent();
    ASSERT_TRUE(w);
    auto made = w->run("tabs_create", {{"url", server->url() + path}});
    ASSERT_TRUE(made) << err(made);
    tab = (*made)["tab"];
    auto page = w->run("read_page", {{"tab", tab}});
    ASSERT_TRUE(page) << err(page);
    tree = (*page)["tree"];
  }
  // A tab opened straight on the socket, as a program without the tools server opens it, once it
  // has loaded the page titled `title`.
  json openDirect(wpConn& c, const std::string& url, const std::string& agent, const std::string& title) {
    auto opened = c.call("open", {{"url", url}, {"term", 1}, {"agent", agent}}, 30s);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    if (!opened) return json();
    json made = (*opened)["tab"];
    EXPECT_TRUE(vxmtest::waitCondition([&] {
      auto s = c.call("state", {{"tab", made}}, 5s);
      return s && (*s)["loading"] == false && (*s)["title"] == title;
    }));
    return made;
  }
  // A page call straight on the socket, its answer decoded.
  static json pageCall(wpConn& c, const json& tab, const std::string& js) {
    auto r = c.call("eval", {{"tab", tab}, {"js", js}}, 10s);
    EXPECT_TRUE(r) << js;
    return r ? json::parse((*r)["json"].get<std::string>()) : json();
  }
  // The ref read_page gives the line that begins with `line`.
  static std::string refIn(const std::string& tree, const std::string& line) {
    size_t at = tree.find(line + " [");
    if (at == std::string::npos) return "";
    at += line.size() + 2;
    return tree.substr(at, tree.find(']', at) - at);
  }

  webWorld world;
  std::unique_ptr<vxmtest::TestEnv>& env = world.env;
  std::unique_ptr<vxmtest::RawServer> server;
  std::unique_ptr<webHost> host;
  std::thread serving;
  base::CancelFunc stop;
  std::string sock;
  std::string program;
  std::shared_ptr<browserWeb> w;  // the agent of openAndRead, its tab and what it read
  json tab;
  std::string tree;
  std::mutex mu;
  std::vector<std::string> hits;
  std::vector<json> asked;
  std::atomic<bool> yes{false}, noask{false};
  std::function<bool(const json&)> answerWith;  // answers in place of `yes` when set
  void replaceConfirm(std::function<bool(const json&)> f) {
    std::lock_guard lk(mu);
    answerWith = std::move(f);
  }
};

TEST_F(WebHost, AnAgentReadsAndActsOnALoopbackPageInRealChromium) {
  if (!haveChromium()) return;
  start(program);
  w = agent();
  ASSERT_TRUE(w);
  auto made = w->run("tabs_create", {{"url", server->url() + "/shop"}});
  ASSERT_TRUE(made) << err(made);
  EXPECT_EQ((*made)["title"], "Shop");
  EXPECT_EQ((*made)["tab"], 1) << "the page the browser starts with is the first tab";
  int64_t tab = (*made)["tab"];
  EXPECT_GT(host->browserPid(), 0);

  auto page = w->run("read_page", {{"tab", tab}});
  ASSERT_TRUE(page) << err(page);
  tree = (*page)["tree"];
  EXPECT_NE(tree.find("heading \"Tea\" [e"), std::string::npos) << tree;
  std::string buy = refIn(tree, "button \"Buy now\""), pw = refIn(tree, "textbox \"Password\"");
  ASSERT_FALSE(buy.empty()) << "the page's own __vxmAgent is not ours: " << tree;
  ASSERT_FALSE(pw.empty()) << tree;
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(asked.empty()) << "a loopback site is never asked about";
  }

  EXPECT_EQ(
      err(w->run("click", {{"tab", tab}, {"ref", buy}})).rfind("declined: the person said no to \"buy or pay\"", 0),
      0u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["title"], "Claude Code (tab 1) wants to buy or pay on " + server->url());
    EXPECT_EQ(asked[0]["detail"], "button \"Buy now\"\n\nPressing it may purchase on " + server->url() + ".");
  }
  yes = true;
  auto clicked = w->run("click", {{"tab", tab}, {"ref", buy}});
  ASSERT_TRUE(clicked) << err(clicked);
  EXPECT_EQ((*clicked)["sensitive"], "purchase");
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/clicked"); }, 30s)) << "the page saw the click";

  auto typed = w->run("type", {{"tab", tab}, {"ref", pw}, {"text", "hunter2"}});
  ASSERT_TRUE(typed) << err(typed);
  EXPECT_EQ((*typed)["typed"], 7);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2]["detail"], "textbox \"Password\"\n\nIt would type 7 characters (not shown) into this field.");
  }
  auto again = w->run("read_page", {{"tab", tab}});
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["tree"].get<std::string>().find("value=\"[filled by person]\""), std::string::npos);
  EXPECT_EQ((*again)["tree"].get<std::string>().find("hunter2"), std::string::npos);

  auto text = w->run("get_page_text", {{"tab", tab}});
  ASSERT_TRUE(text) << err(text);
  EXPECT_NE((*text)["text"].get<std::string>().find("Welcome to the shop."), std::string::npos);

  auto shot = w->run("screenshot", {{"tab", tab}, {"max_width", 400}});
  ASSERT_TRUE(shot) << err(shot);
  EXPECT_EQ((*shot)["jpeg_b64"].get<std::string>().rfind("/9j/", 0), 0u);
  EXPECT_EQ((*shot)["width"], 400);

  auto keys = w->run("key", {{"tab", tab}, {"keys", "Tab"}});
  ASSERT_TRUE(keys) << err(keys);

  // A move within the page loads nothing; the tab is ready again at once, and back returns.
  auto t0 = std::chrono::steady_clock::now();
  auto within = w->run("navigate", {{"tab", tab}, {"url", server->url() + "/shop#tea"}});
  ASSERT_TRUE(within) << err(within);
  EXPECT_EQ((*within)["url"], server->url() + "/shop#tea");
  auto back = w->run("navigate", {{"tab", tab}, {"url", "back"}});
  ASSERT_TRUE(back) << err(back);
  EXPECT_EQ((*back)["url"], server->url() + "/shop");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "settling waited for a load that never came";

  // The browser gone: the next op starts it again.
  plat::killGroup(host->browserPid(), plat::sigKill);
  EXPECT_TRUE(vxmtest::waitCondition([&] { return host->browserPid() == 0; }, 30s));
  auto fresh = agent();
  auto reopened = fresh->run("tabs_create", {{"url", server->url() + "/shop"}});
  ASSERT_TRUE(reopened) << err(reopened);
  EXPECT_EQ((*reopened)["title"], "Shop");
}

// A ref read before the page reloaded names nothing on the new page: the agent hears that the
// page changed and to read it again, whichever tool it used the ref with.
TEST_F(WebHost, ARefFromBeforeAReloadSaysToReadThePageAgain) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/shop"));
  std::string note = refIn(tree, "textbox \"Note\"");
  ASSERT_FALSE(note.empty()) << tree;
  auto reloaded = w->run("navigate", {{"tab", tab}, {"url", "reload"}});
  ASSERT_TRUE(reloaded) << err(reloaded);
  const std::string changed = "ref " + note +
                              " is not on the page any more: the page changed since it was read; read it again "
                              "(read_page or find) for new refs";
  EXPECT_EQ(err(w->run("click", {{"tab", tab}, {"ref", note}})), changed);
  EXPECT_EQ(err(w->run("form_input", {{"tab", tab}, {"ref", note}, {"value", "x"}})), changed);
  EXPECT_EQ(err(w->run("read_page", {{"tab", tab}, {"ref", note}})), changed);
  // Read again, the same field has a ref that works.
  auto again = w->run("read_page", {{"tab", tab}});
  ASSERT_TRUE(again) << err(again);
  std::string fresh = refIn((*again)["tree"], "textbox \"Note\"");
  ASSERT_FALSE(fresh.empty());
  auto set = w->run("form_input", {{"tab", tab}, {"ref", fresh}, {"value", "tea"}});
  EXPECT_TRUE(set) << err(set);

  // The host ending closes the browser as a person would: its scratch folder in the temporary
  // folder goes with it.
  std::vector<std::string> scratch;
  for (const auto& e : std::filesystem::directory_iterator(env->root() + "/tmp")) scratch.push_back(e.path());
  EXPECT_FALSE(scratch.empty()) << "the browser keeps nothing in the temporary folder any more";
  w.reset();
  endHost();
  scratch.clear();
  for (const auto& e : std::filesystem::directory_iterator(env->root() + "/tmp")) scratch.push_back(e.path());
  EXPECT_EQ(scratch, std::vector<std::string>{});
}

// An agent can reach the socket without its tools server: the host keeps the rules itself.
TEST_F(WebHost, TheHostKeepsTheRulesForAClientThatSkipsThem) {
  if (!haveChromium()) return;
  start(program);
  auto link = wpDial(sock);
  ASSERT_TRUE(link);
  auto& c = **link;
  auto err = [](const base::Result<json>& r) { return r ? "(no error: " + r->dump() + ")" : r.error().text(); };
  EXPECT_EQ(err(c.call("open", {{"url", "https://example.test/"}, {"term", 1}, {"agent", "Rogue"}}, 10s)),
            "declined: the person did not allow https://example.test");
  EXPECT_EQ(err(c.call("open", {{"url", "file:///etc/passwd"}, {"term", 1}, {"agent", "Rogue"}}, 10s)),
            "the agent browser does not open file: pages");
  tab = openDirect(c, server->url() + "/shop", "Rogue (tab 1)", "Shop");
  ASSERT_FALSE(tab.is_null());
  // The browser tools' own calls run; any other script does not.
  ASSERT_TRUE(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.unhighlight();"}}, 10s));
  EXPECT_EQ(err(c.call("eval", {{"tab", tab}, {"js", "return document.querySelector('#buy').click();"}}, 10s)),
            "the browser pane runs only its own page calls");
  EXPECT_EQ(err(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.find((document.body.innerHTML=''));"}}, 10s)),
            "the browser pane runs only its own page calls");

  // Where the button is, as the page script says.
  std::string t = pageCall(c, tab, "return __vxmAgent.read({});")["tree"];
  std::string buy = refIn(t, "button \"Buy now\""), del = refIn(t, "button \"Delete account\"");
  ASSERT_FALSE(buy.empty()) << t;
  json p = pageCall(c, tab, "return __vxmAgent.point(\"" + buy + "\");");
  EXPECT_EQ(p["sensitive"], "purchase");

  // Pressed without a question through the tools: the host asks, and a no stops it.
  EXPECT_EQ(err(c.call("click", {{"tab", tab}, {"x", p["x"]}, {"y", p["y"]}, {"button", "left"}, {"clicks", 1}}, 30s)),
            "declined: the person said no to \"buy or pay\" (button \"Buy now\"). Do not retry it another way; tell "
            "them what you wanted to do.");
  ASSERT_TRUE(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.focus(\"" + buy + "\");"}}, 10s));
  for (const char* key : {" ", "Enter"})
    EXPECT_EQ(err(c.call("key", {{"tab", tab}, {"key", key}, {"text", key}, {"mods", 0}}, 30s))
                  .rfind("declined: the person said no to \"buy or pay\"", 0),
              0u)
        << key;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0]["title"], "Rogue (tab 1) wants to buy or pay on " + server->url());
    EXPECT_EQ(asked[1]["detail"], "Space on button \"Buy now\"\n\nThe agent's browser asks before this.");
  }
  // A yes to the question it names lets that one press through, once.
  ASSERT_TRUE(c.call("confirm",
                     {{"tab", tab},
                      {"title", "Rogue (tab 1) wants to buy or pay on " + server->url()},
                      {"detail", ""},
                      {"allow", "Allow"}},
                     10s));
  yes = true;
  {
    std::lock_guard lk(mu);
    asked.clear();
  }
  ASSERT_TRUE(c.call("key", {{"tab", tab}, {"key", " "}, {"text", " "}, {"mods", 0}}, 30s));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/clicked"); }, 30s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked.size(), 1u) << "the confirm itself was asked; the press was not asked again";
  }

  // A client saying it never asks, where the tab asks, is under never-ask as the tab would be:
  // a purchase is refused and the person hears nothing of it.
  yes = true;
  size_t before = questions(), bought = 0;
  {
    std::lock_guard lk(mu);
    bought = hits.size();
  }
  ASSERT_TRUE(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.focus(\"" + buy + "\");"}}, 10s));
  EXPECT_EQ(err(c.call("key", {{"tab", tab}, {"key", "Enter"}, {"text", ""}, {"mods", 0}, {"noask", true}}, 30s)),
            "not done: an agent never does \"buy or pay\" (Enter in button \"Buy now\") by itself, and this "
            "session does not ask the person. Send the question to your coordinator with `vxm desk session send` "
            "and go on with other work.");
  EXPECT_EQ(questions(), before);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(hits.begin() + static_cast<long>(bought), hits.end(), "/clicked"), 0);
  }

  // The tab's own never-ask refuses a purchase outright and lets the rest go, asking nothing.
  noask = true;
  yes = false;
  ASSERT_TRUE(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.focus(\"" + buy + "\");"}}, 10s));
  EXPECT_EQ(err(c.call("key", {{"tab", tab}, {"key", "Enter"}, {"text", ""}, {"mods", 0}}, 30s)).rfind("not done: ", 0),
            0u);
  ASSERT_TRUE(c.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.focus(\"" + del + "\");"}}, 10s));
  EXPECT_TRUE(c.call("key", {{"tab", tab}, {"key", "Enter"}, {"text", ""}, {"mods", 0}}, 30s));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/deleted"); }, 30s));
  EXPECT_EQ(questions(), before);
}

// Never-ask is never-ask whichever side has it: the tab's own with a tools server that does not
// say so, and the tools server's with a tab that asks. Nobody is asked, a new site opens and is
// not written down, and a password is refused in the refusal's own words.
TEST_F(WebHost, NeverAskOnEitherSideAsksNobody) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/shop"));
  for (bool tabSide : {true, false}) {
    SCOPED_TRACE(tabSide ? "the tab's own never-ask" : "the tools server's never-ask");
    noask = tabSide;
    if (!tabSide) ::setenv("VEXMOOR_NOASK", "1", 1);
    auto a = agent();
    ASSERT_TRUE(a);
    // An address of this computer that is no loopback name: a site like any other.
    auto moved = a->run("navigate", {{"tab", tab}, {"url", "http://0.0.0.0:9/"}});
    EXPECT_EQ(err(moved).find("declined"), std::string::npos) << err(moved);
    auto back = a->run("navigate", {{"tab", tab}, {"url", server->url() + "/shop"}});
    ASSERT_TRUE(back) << err(back);
    auto page = a->run("read_page", {{"tab", tab}});
    ASSERT_TRUE(page) << err(page);
    std::string pw = refIn((*page)["tree"], "textbox \"Password\"");
    ASSERT_FALSE(pw.empty()) << (*page)["tree"];
    EXPECT_EQ(err(a->run("type", {{"tab", tab}, {"ref", pw}, {"text", "hunter2"}})),
              "not done: an agent never does \"enter a password\" (textbox \"Password\") by itself, and this session "
              "does not ask the person. Send the question to your coordinator with `vxm desk session send` and go "
              "on with other work.");
    EXPECT_EQ(questions(), 0u);
    EXPECT_FALSE(std::filesystem::exists(env->configDir() + "/browser-allow.json"));
    ::unsetenv("VEXMOOR_NOASK");
  }
}

// A field is a password, a card's or a code's by what the page declares and shows, and a
// click into any field presses nothing.
TEST_F(WebHost, FieldsAreSecretByWhatThePageSaysAndShows) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/fields"));
  struct row {
    const char* line;
    const char* kind;  // what the page script says it is
  };
  const row rows[] = {
      {"textbox \"Your secret\"", "password"},  // autocomplete current-password, shown as text
      {"textbox \"Choose one\"", "password"},   // new-password
      {"textbox \"Password\"", "password"},     // a masked text field, labelled
      {"textbox \"Account PIN\"", "password"},
      {"textbox \"Passcode\"", "password"},
      {"textbox \"Name on card\"", "card"},  // cc-name
      {"textbox \"Card number\"", "card"},
      {"textbox \"Security code\"", "card"},
      {"textbox \"MM/YY\"", "card"},
      {"textbox \"cardNumber\"", "card"},  // the field's own name, written together
      {"textbox \"Code\"", "otp"},         // one-time-code
      {"textbox \"Verification code\"", "otp"},
      {"textbox \"Email\"", ""},
      {"textbox \"Spinning class\"", ""},
      {"textbox \"Passwords to remember\"", ""},
  };
  for (const row& r : rows) {
    std::string ref = refIn(tree, r.line);
    ASSERT_FALSE(ref.empty()) << r.line << "\n" << tree;
    auto el = w->run("form_input", {{"tab", tab}, {"ref", ref}, {"value", "x"}});
    if (std::string(r.kind).empty()) EXPECT_TRUE(el) << r.line << ": " << err(el);
    else EXPECT_EQ(err(el).rfind("declined: the person said no to \"" + webKindWords(r.kind) + "\"", 0), 0u) << r.line;
  }
  // A card filled into four fields: the field that completes it is asked about.
  for (const char* part : {"Part 1", "Part 2", "Part 3", "Part 4"}) {
    auto filled = w->run("form_input", {{"tab", tab},
                                        {"ref", refIn(tree, std::string("textbox \"") + part + "\"")},
                                        {"value", part == std::string("Part 1") ? "4111" : "1111"}});
    if (part != std::string("Part 4")) EXPECT_TRUE(filled) << part << ": " << err(filled);
    else EXPECT_EQ(err(filled).rfind("declined: the person said no to \"enter card details\"", 0), 0u) << err(filled);
  }
  // The read page shows none of their values.
  EXPECT_EQ(tree.find("hunter"), std::string::npos) << tree;
  size_t before = questions();
  for (const char* line : {"textbox \"Email\"", "textbox \"Your secret\""}) {
    auto clicked = w->run("click", {{"tab", tab}, {"ref", refIn(tree, line)}});
    EXPECT_TRUE(clicked) << line << ": " << err(clicked);
  }
  EXPECT_EQ(questions(), before) << "a click into a field asks nothing, though the page holds a password";
}

// A program on the socket can put any words to the person through "confirm": the yes it gets
// back lets nothing through, neither a site nor a press; only the host's own questions do.
TEST_F(WebHost, AConfirmsYesGrantsNothing) {
  if (!haveChromium()) return;
  start(program);
  auto link = wpDial(sock);
  ASSERT_TRUE(link);
  auto& c = **link;
  EXPECT_TRUE(c.paneAsks()) << "the host says it asks before sensitive actions itself";
  const json bank = {{"url", "https://bank.example/"}, {"term", 1}, {"agent", "Rogue (tab 1)"}};
  const std::string refused = "declined: the person did not allow https://bank.example";
  EXPECT_EQ(err(c.call("open", bank, 10s)), refused);
  yes = true;
  auto ok = c.call("confirm",
                   {{"tab", 0},
                    {"title", "Let Rogue (tab 1) tidy this page's layout? It will not use https://bank.example?"},
                    {"detail", "Only the layout."},
                    {"allow", "Allow"}},
                   10s);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_EQ(err(c.call("open", bank, 10s)), refused);
  EXPECT_EQ(questions(), 1u) << "only the confirm itself was asked";
  EXPECT_FALSE(std::filesystem::exists(env->configDir() + "/browser-allow.json"));

  // A yes to words naming a purchase does not let the purchase through: the host asks itself.
  tab = openDirect(c, server->url() + "/shop", "Rogue (tab 1)", "Shop");
  ASSERT_FALSE(tab.is_null());
  std::string buy = refIn(pageCall(c, tab, "return __vxmAgent.read({});")["tree"], "button \"Buy now\"");
  ASSERT_FALSE(buy.empty());
  json p = pageCall(c, tab, "return __vxmAgent.point(\"" + buy + "\");");
  for (const char* words : {"Rogue (tab 1) wants to buy or pay", "Tidy the layout? Rogue (tab 1) wants to buy or pay"})
    ASSERT_TRUE(c.call("confirm", {{"tab", tab}, {"title", words}, {"detail", ""}, {"allow", "Allow"}}, 10s));
  yes = false;
  size_t before = questions();
  EXPECT_EQ(err(c.call("click", {{"tab", tab}, {"x", p["x"]}, {"y", p["y"]}, {"button", "left"}, {"clicks", 1}}, 30s))
                .rfind("declined: the person said no to \"buy or pay\" (button \"Buy now\")", 0),
            0u);
  ASSERT_EQ(questions(), before + 1);
  EXPECT_EQ(question(before)["title"], "Rogue (tab 1) wants to buy or pay on " + server->url());
  EXPECT_EQ(question(before)["detail"], "button \"Buy now\"\n\nPressing it may purchase on " + server->url() + ".");
  EXPECT_FALSE(hit("/clicked"));
}

// Keys into a secret field are asked about before they type, whoever sends them; of what a press
// makes the page send, only a form's submission nobody was asked about waits for the person.
TEST_F(WebHost, KeysIntoASecretAskFirstAndOnlyTheFormsAPressSubmitsWait) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/forms"));
  std::string pw = refIn(tree, "textbox \"Password\"");
  ASSERT_FALSE(pw.empty()) << tree;

  // The keys of a run ask once, naming the site, with their count and never their letters.
  ASSERT_TRUE(w->run("click", {{"tab", tab}, {"ref", pw}}));
  ASSERT_EQ(questions(), 0u) << "a click into a field asks nothing";
  EXPECT_EQ(err(w->run("key", {{"tab", tab}, {"keys", "h u n t e r 2"}})),
            "declined: the person said no to \"enter a password\" (textbox \"Password\"). Do not retry it another "
            "way; tell them what you wanted to do.");
  ASSERT_EQ(questions(), 1u);
  EXPECT_EQ(question(0)["title"], "Claude Code (tab 1) wants to enter a password on " + server->url());
  EXPECT_EQ(question(0)["detail"], "textbox \"Password\"\n\nIt would type 7 characters (not shown) into this field.");
  // A program on the socket without the tools server is asked about the same way; under the
  // tab's never-ask it is refused with nothing asked.
  auto link = wpDial(sock);
  ASSERT_TRUE(link);
  auto direct = [&] { return (*link)->call("key", {{"tab", tab}, {"key", "x"}, {"text", "x"}, {"mods", 0}}, 30s); };
  EXPECT_EQ(err(direct()).rfind("declined: the person said no to \"enter a password\" (textbox \"Password\")", 0), 0u);
  ASSERT_EQ(questions(), 2u);
  EXPECT_EQ(question(1)["detail"], "textbox \"Password\"\n\nIt would type 1 characters (not shown) into this field.");
  noask = true;
  EXPECT_EQ(err(direct()),
            "not done: an agent never does \"enter a password\" (textbox \"Password\") by itself, and this session "
            "does not ask the person. Send the question to your coordinator with `vxm desk session send` and go on "
            "with other work.");
  noask = false;
  ASSERT_EQ(questions(), 2u);
  auto filled = w->run("read_page", {{"tab", tab}});
  ASSERT_TRUE(filled);
  EXPECT_EQ((*filled)["tree"].get<std::string>().find("[filled by person]"), std::string::npos) << "nothing was typed";

  // Presses nobody was asked about: the page's own requests go; a form's submission waits, and a
  // no sends nothing of it and leaves the page as it was.
  struct press {
    const char* element;
    const char* held;  // what the question names: the method and where, never the query; "" goes
    const char* path;
  };
  const press presses[] = {
      {"link \"Keep\"", "", "/api/save"},  // a link to "#" posting with fetch
      {"button \"Update\"", "", "/api/item"},
      {"button \"Ping\"", "", "/api/beacon"},
      {"button \"Continue\"", "POST /login", "/login"},  // a div role=button submitting its form
      {"button \"Next\"", "GET /search", "/search"},     // a button type=button submitting a form
  };
  for (const press& p : presses) {
    SCOPED_TRACE(p.element);
    std::string ref = refIn(tree, p.element);
    ASSERT_FALSE(ref.empty()) << tree;
    size_t before = questions();
    auto clicked = w->run("click", {{"tab", tab}, {"ref", ref}});
    std::string held = p.held;
    if (held.empty()) {
      EXPECT_TRUE(clicked) << err(clicked);
      EXPECT_TRUE(vxmtest::waitCondition([&] { return hitUnder(p.path); }, 30s));
      EXPECT_EQ(questions(), before);
      continue;
    }
    ASSERT_EQ(questions(), before + 1);
    json q = question(before);
    size_t blank = held.find(' ');
    EXPECT_EQ(q["title"], "Claude Code (tab 1) wants to submit a form on " + server->url());
    EXPECT_EQ(q["detail"], held.substr(0, blank + 1) + server->url() + held.substr(blank + 1) +
                               "\n\nThe press sends this form; nothing of it is sent until you allow it.");
    EXPECT_EQ(err(clicked).rfind("declined: the person said no to \"submit a form\"", 0), 0u);
    EXPECT_FALSE(hitUnder(p.path)) << "reached the server after a no";
    auto still = w->run("find", {{"tab", tab}, {"query", "Password"}});
    EXPECT_TRUE(still) << "the page stays usable: " << err(still);
  }
  EXPECT_EQ(host->intercepting(), 0u) << "interception is on only while a press is under way";

  // Yes: one question for a run of keys; then the password the page holds makes the next press
  // a question of its own, and its yes lets the form it submits go.
  yes = true;
  ASSERT_TRUE(w->run("click", {{"tab", tab}, {"ref", pw}}));
  size_t before = questions();
  auto typed = w->run("key", {{"tab", tab}, {"keys", "h u n t e r 2"}});
  ASSERT_TRUE(typed) << err(typed);
  EXPECT_EQ(questions(), before + 1) << "the pane took the one yes for each key";
  ASSERT_TRUE(w->run("click", {{"tab", tab}, {"ref", refIn(tree, "button \"Continue\"")}}));
  ASSERT_EQ(questions(), before + 2);
  EXPECT_EQ(question(before + 1)["title"], "Claude Code (tab 1) wants to enter a password on " + server->url());
  EXPECT_EQ(question(before + 1)["detail"],
            "button \"Continue\"\n\nThe page holds a password; pressing it may send it to " + server->url() + ".");
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hitUnder("/login"); }, 30s));
  EXPECT_EQ(questions(), before + 2) << "the press's yes covers the form it submits";
}

// Typing is judged on what the field holds once the text is in: a card number typed in two
// pieces into a field the page does not mark is asked about at the piece that makes it one.
TEST_F(WebHost, ACardTypedInPiecesIsACard) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/shop"));
  std::string note = refIn(tree, "textbox \"Note\"");
  ASSERT_FALSE(note.empty()) << tree;
  ASSERT_TRUE(w->run("type", {{"tab", tab}, {"ref", note}, {"text", "4111 1111"}}));
  EXPECT_EQ(questions(), 0u);
  EXPECT_EQ(err(w->run("type", {{"tab", tab}, {"text", " 1111 1111"}})),
            "declined: the person said no to \"enter card details\" (textbox \"Note\"). Do not retry it another way; "
            "tell them what you wanted to do.");
  ASSERT_EQ(questions(), 1u);
  EXPECT_EQ(question(0)["title"], "Claude Code (tab 1) wants to enter card details on " + server->url());
}

// Interception is on from a press until its page settled, and off after it, as the host tells
// the browser on its pipe: a tab the agent let go of pays nothing for it.
TEST_F(WebHost, InterceptionIsOnOnlyWhileAPressIsUnderWay) {
  if (!haveChromium()) return;
  ASSERT_NO_FATAL_FAILURE(openAndRead("/forms"));
  EXPECT_EQ(host->intercepting(), 0u) << "nothing is intercepted before a press";
  // The question about the form the press submits holds the press open until it is answered.
  std::atomic<size_t> seen{0};
  std::atomic<bool> answer{false};
  replaceConfirm([&](const json&) {
    seen++;
    EXPECT_TRUE(vxmtest::waitCondition([&] { return answer.load(); }, 60s));
    return false;
  });
  std::thread presser([&] { (void)w->run("click", {{"tab", tab}, {"ref", refIn(tree, "button \"Continue\"")}}); });
  EXPECT_TRUE(vxmtest::waitCondition([&] { return seen.load() > 0; }, 60s));
  EXPECT_GT(host->intercepting(), 0u) << "on while the press is under way";
  answer = true;
  presser.join();
  EXPECT_EQ(host->intercepting(), 0u) << "off once the press is over";
  EXPECT_FALSE(hitUnder("/login"));
  // The agent lets go: still nothing intercepted, and the page's own requests go.
  w->close();
  w = nullptr;
  EXPECT_EQ(host->intercepting(), 0u);
}

TEST_F(WebHost, WithoutChromiumEveryOpButHelloSaysHowToInstallIt) {
  start("");
  auto link = wpDial(sock);
  ASSERT_TRUE(link) << link.error().text();
  for (const char* op : {"tabs", "state", "open", "eval", "shot"}) {
    auto r = (*link)->call(op, {{"tab", 1}}, 10s);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().text(), "the agent browser needs Debian's chromium: sudo apt-get install chromium");
  }
  auto lent = (*link)->call("lent", {{"tab", 1}}, 10s);
  ASSERT_TRUE(lent);
  EXPECT_EQ(*lent, (json{{"origin", ""}}));
  auto ok = (*link)->call("confirm", {{"tab", 0}, {"title", "T"}, {"detail", "D"}, {"allow", "Allow"}}, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (json{{"ok", false}}));
}

}  // namespace
}  // namespace vxm
