// The browser tools server in the command lines of the agent programs the desk host starts:
// what Claude Code and Codex are given, and that the server they are told to run answers.
#include <algorithm>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent_fixture.h"
#include "base/codec.h"
#include "base/json.h"
#include "harness/raw_server.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The order counts here: the first test joins these names with commas and compares the result with
// the --allowedTools argument as exact text. The check against the server's own tools/list answer
// sorts both sides, so there the order has no effect.
const std::vector<std::string> kTools = {"tabs_context", "find",       "read_page", "get_page_text",
                                         "screenshot",   "wait",       "scroll",    "tabs_create",
                                         "tabs_close",   "navigate",   "click",     "type",
                                         "key",          "form_input", "highlight", "request_attention"};

// The ref read_page gives the line that begins with `line`.
std::string refIn(const std::string& tree, const std::string& line) {
  // A plain substring search in which the first hit wins, so `line` has to carry the role and the
  // quoted name to pick out one element.
  size_t at = tree.find(line + " [");
  EXPECT_NE(at, std::string::npos) << line << "\n" << tree;
  // EXPECT_NE records the failure but does not stop, and adding to npos would wrap round to a
  // meaningless position, so the function leaves here with an empty ref.
  if (at == std::string::npos) return std::string();
  // Steps over the words, the space and the opening bracket, which puts `at` on the first
  // character of the ref.
  at += line.size() + 2;
  return tree.substr(at, tree.find(']', at) - at);
}

// The server Claude Code is told to start, on pipes, answering one request at a time.
struct browserServerRun {
  // Has to stay the first member: sameTabServer fills the struct by position with the child it has
  // just started. The run owns the child.
  std::unique_ptr<vxmtest::Child> c;
  // Ids count up from 1 in each run; a reply is matched by its id and not by its place in the
  // output.
  int next = 0;
  // Writes one request, runs `meanwhile` on the same thread, then polls the output for the reply.
  // A tool call that waits for the person gets no reply until the question is answered, so the
  // answer has to come from `meanwhile` or from another thread. The caller cannot give it after
  // this returns.
  json call(const std::string& tool, const json& args, const std::function<void()>& meanwhile = nullptr) {
    int id = ++next;
    json req = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    // dump() without an indent escapes line breaks inside strings, so a request is one line and
    // the added newline ends it.
    EXPECT_FALSE(c->write(req.dump() + "\n"));
    if (meanwhile) meanwhile();
    json got;
    // Each poll parses the output from its start again. The last line may have arrived in part:
    // with exceptions switched off it parses to a discarded value, is_object() is false, and a
    // later poll sees the whole line. A message without an id compares as null and is passed over.
    bool ok = vxmtest::waitCondition(
        [&] {
          for (auto& l : vxmtest::lines(c->out())) {
            auto j = json::parse(l, nullptr, false);
            if (j.is_object() && j["id"] == id) {
              got = j;
              return true;
            }
          }
          return false;
        },
        120s);
    EXPECT_TRUE(ok) << tool << ": " << c->out() << c->err();
    return got;
  }
  // The reply must be a tool result with at least one content item. The empty default covers an
  // item without a text member.
  static std::string text(const json& a) { return a["result"]["content"][0].value("text", ""); }
};

// A loopback site of the test's own: one page at its path ("{}" at any other), and the paths asked for.
struct pageSite {
  // Guards `hits`, which the server's handler fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> hits;
  // Declared after the mutex and the list that its handler uses, so it is destroyed before them.
  std::unique_ptr<vxmtest::RawServer> server;
  pageSite(std::string path, std::string page) {
    // `path` and `page` are captured by value because the handler outlives the constructor's
    // arguments. It also holds `this`, so the object must stay where it was built.
    auto s = vxmtest::RawServer::start([this, path, page](const vxmtest::RawConn& c, std::stop_token) {
      {
        // The request is recorded before the reply goes out, so a page that has its answer has
        // already been counted. The block gives the lock back first, and a slow reply does not
        // hold up count().
        std::lock_guard lk(mu);
        hits.push_back(c.path());
      }
      if (c.path() == path) c.reply(200, page, "text/html");
      else c.reply(200, "{}");
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    // After a failed start the pointer stays null, which is what the tests assert on before they
    // use the site.
    if (s) server = std::move(*s);
  }
  // The origin without a slash at its end: the tests append paths that begin with one, and compare
  // it with the site named in the questions.
  std::string url() const { return server ? server->url() : std::string(); }
  long count(const std::string& path) {
    std::lock_guard lk(mu);
    return std::count(hits.begin(), hits.end(), path);
  }
};

// Gets at the tools server the way an agent program would. A tab is opened in the host, the
// program started in it leaves a record of its arguments and environment, and the server is then
// started from that record. claudeTabServer has to run before sameTabServer, which needs the
// browserConfig it stores.
class BrowserToolsInTabs : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    // A value inherited from the machine that runs the tests could switch the tools off. The test
    // that wants them off sets the variable itself, before start().
    env->unset("VEXMOOR_DESK_BROWSER_MCP");
  }
  json firstStart(const std::string& name) {
    // The host starts the program some time after the tab message, so its record is waited for.
    // Later starts under the same name are not looked at.
    EXPECT_TRUE(waitFile([&] { return !starts(name).empty(); })) << host->out() << host->err();
    auto s = starts(name);
    return s.empty() ? json::object() : s[0];
  }
  // The browser tools server of a new Claude Code tab, started as Claude Code is told to.
  std::unique_ptr<browserServerRun> claudeTabServer() {
    // The host has to be up before the tab message is sent.
    start();
    // `work` goes into the JSON text as it is, so the path must not contain a quote or a
    // backslash.
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    json s = firstStart("claude");
    auto argv = s["argv"].get<std::vector<std::string>>();
    // ASSERT macros cannot be used in a function that returns a value, so the count is expected
    // here and tested again below, to leave before argv[4] is read.
    EXPECT_EQ(argv.size(), 7u);
    if (argv.size() != 7) return nullptr;
    // The arguments are the program, --session-id, its value, --mcp-config and then, at index 4,
    // the whole configuration as JSON. The server's part is kept in the fixture so that the server
    // can be started a second time.
    browserConfig = json::parse(argv[4])["mcpServers"]["vexmoor-browser"];
    return sameTabServer();
  }
  // Another browser tools server of that tab, as its agent program would start it again.
  std::unique_ptr<browserServerRun> sameTabServer() {
    // The variables go into the test's own environment and stay there for later children. One that
    // the configuration does not name, such as VEXMOOR_NOASK set by a test, reaches the new server
    // as well.
    for (auto& [k, v] : browserConfig["env"].items()) env->set(k, v.get<std::string>());
    auto child = env->start(browserConfig["command"], browserConfig["args"].get<std::vector<std::string>>());
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    return std::make_unique<browserServerRun>(browserServerRun{std::move(*child)});
  }
  json browserConfig;
};

// Holds the command line and the server to one list of tools: the arguments are compared as exact
// text, then the configuration found in them is used to run the real server and ask what it
// offers.
TEST_F(BrowserToolsInTabs, ClaudeCodeGetsTheServerForItsTabAndTheToolsAllowed) {
  start();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  json s = firstStart("claude");
  auto argv = s["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 7u) << s["argv"];
  EXPECT_EQ(argv[1], "--session-id");
  EXPECT_EQ(argv[3], "--mcp-config");
  EXPECT_EQ(argv[5], "--allowedTools");
  std::string allowed;
  // Gives "mcp__vexmoor-browser__tabs_context,mcp__vexmoor-browser__find" and so on; the first
  // name gets no comma because `allowed` is still empty then.
  for (auto& t : kTools) allowed += (allowed.empty() ? "" : ",") + ("mcp__vexmoor-browser__" + t);
  EXPECT_EQ(argv[6], allowed);

  json e = s["env"];
  // The socket paths are not known in advance, so they are read from the program's environment and
  // expected unchanged in the configuration: the program and its tools server must be given the
  // same panes.
  std::string pane = e.value("VEXMOOR_PANE_SOCK", ""), web = e.value("VEXMOOR_WEB_PANE_SOCK", "");
  EXPECT_FALSE(pane.empty()) << e;
  EXPECT_TRUE(web.ends_with("/web-pane.sock")) << e;
  // json sorts object members by key, so the order written here has no effect. A list holding one
  // string, as for args, becomes an array, while a list of pairs that begin with a string becomes
  // an object.
  json config = {{"mcpServers",
                  {{"vexmoor-browser",
                    {{"args", {"browser-mcp"}},
                     {"command", vxmtest::binPath("vxm")},
                     {"env",
                      {{"VEXMOOR_DESK_TAB", "1"},
                       {"VEXMOOR_MCP_AGENT", "Claude Code"},
                       {"VEXMOOR_PANE_SOCK", pane},
                       {"VEXMOOR_WEB_PANE_SOCK", web}}},
                     {"type", "stdio"}}}}}};
  // Compact, members in byte order at every level.
  EXPECT_EQ(argv[4], base::jsonEncode(config));

  // The server the program is told to start answers with its tools.
  json server = json::parse(argv[4])["mcpServers"]["vexmoor-browser"];
  for (auto& [k, v] : server["env"].items()) env->set(k, v.get<std::string>());
  // Both requests are handed over at once as the whole input. The server is expected to exit with
  // 0 when the input ends, having written two lines: the replies, in the order of the requests.
  std::string in = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                   "\n";
  auto r = env->run(server["command"], server["args"].get<std::vector<std::string>>(), in, 60s);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto lines = vxmtest::lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  json init = json::parse(lines[0]);
  EXPECT_EQ(init["result"]["serverInfo"], (json{{"name", "vexmoor-browser"}, {"version", "1"}}));
  std::vector<std::string> names;
  // Kept in a named value because the loop runs over a reference into it.
  json list = json::parse(lines[1]);
  for (auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  // A copy, since kTools is constant. Sorting makes the comparison ignore order, yet an extra,
  // lost or repeated name still fails it.
  std::vector<std::string> want = kTools;
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want) << "every allowed tool is one the server has";
}

// The button's script fetches /clicked, so the site's own count tells whether a press reached the
// page. The words "Buy now" come back in the question and in the refusal.
constexpr const char* kShop = R"HTML(<!doctype html><html><head><title>Shop</title></head><body>
<label for="pw">Password</label><input id="pw" type="password">
<button onclick="fetch('/clicked')">Buy now</button>
</body></html>)HTML";

TEST_F(BrowserToolsInTabs, ClaudeCodeDrivesTheDesksOwnBrowserAndThePersonIsAsked) {
  // Checked before anything is started, so a machine without Chromium reports the test as skipped
  // and not as failed.
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  pageSite site("/shop", kShop);
  ASSERT_TRUE(site.server);
  auto clicked = [&] { return site.count("/clicked"); };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;

  std::string url = site.url() + "/shop";
  json made = mcp.call("tabs_create", {{"url", url}});
  EXPECT_EQ(browserServerRun::text(made), "tab=1 title=Shop url=" + url) << made;
  json page = mcp.call("read_page", json::object());
  std::string tree = browserServerRun::text(page);
  const std::string key = "button \"Buy now\" [";
  size_t at = tree.find(key);
  ASSERT_NE(at, std::string::npos) << tree;
  // `key` is 18 characters long. With the key at 100 and the closing bracket at 120, the ref
  // starts at 118 and has 120 - 100 - 18 = 2 characters.
  std::string ref = tree.substr(at + key.size(), tree.find(']', at) - at - key.size());

  // The person is asked in the desktop app, and says no: the page sees nothing.
  size_t from = msgs().size();
  // Builds the function that runs while a click waits for its reply. `ok` is copied because it is
  // gone once this lambda returns; the rest are locals of the test, which outlive the call. `from`
  // counts the messages already dealt with.
  auto answer = [&](bool ok) {
    return [&, ok] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      // Inside a lambda ASSERT_TRUE leaves just the lambda; the click that called it still goes on
      // to wait for its reply.
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], "Claude Code (tab 1) wants to buy or pay on " + site.url());
      EXPECT_EQ((*q)["text"], "button \"Buy now\"\n\nPressing it may purchase on " + site.url() + ".");
      EXPECT_EQ((*q)["yes"], "Allow");
      EXPECT_EQ((*q)["no"], "Not now");
      // The rid of the question is sent back with the answer, which ties the two together.
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      // Moves the start past this question. Without it the second click would find the first
      // question again and answer that one.
      from = msgs().size();
    };
  };
  json no = mcp.call("click", {{"ref", ref}}, answer(false));
  // rfind with position 0 can match at the very start alone, so this is a "starts with" test and
  // leaves the rest of the message open.
  EXPECT_EQ(browserServerRun::text(no).rfind("declined: the person said no to \"buy or pay\" (button \"Buy now\")", 0),
            0u)
      << no;
  EXPECT_EQ(clicked(), 0);
  // The same ref still works, as the refused press left the page as it was, and the earlier no is
  // not carried over: a new question comes.
  json yes = mcp.call("click", {{"ref", ref}}, answer(true));
  EXPECT_NE(browserServerRun::text(yes).find("sensitive=purchase"), std::string::npos) << yes;
  // The fetch leaves the browser in its own time, possibly after the click was answered, hence a
  // wait and not a direct check.
  EXPECT_TRUE(vxmtest::waitCondition([&] { return clicked() == 1; }, 30s));

  json shot = mcp.call("screenshot", json::object());
  // The failure text is cut to 300 characters because the reply carries a whole image.
  EXPECT_EQ(shot["result"]["content"][0]["type"], "image") << shot.dump().substr(0, 300);
  EXPECT_EQ(shot["result"]["content"][1]["type"], "text");
  // The end of its input is what makes the server finish; the wait for that is limited and its
  // result is not checked.
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

// "Continue" is a div in the role of a button, and its script submits the form, so the form is
// sent from code and not by a submit button. "Keep" posts with fetch, and its "return false" stops
// the link from changing the address.
constexpr const char* kForms = R"HTML(<!doctype html><html><head><title>Forms</title></head><body>
<form id="login" method="post" action="/login">
<label for="pw">Password</label><input id="pw" name="pw" type="password">
<div role="button" tabindex="0" onclick="document.getElementById('login').submit()">Continue</div>
</form>
<a href="#" onclick="fetch('/api/save', {method: 'POST', body: 'x=1'}); return false;">Keep</a>
</body></html>)HTML";

// Keys into a password field, and a press whose script submits a form: the person is asked in
// the desktop app, and until they say yes nothing of it reaches the site; a press whose script
// posts by itself is the page's own.
TEST_F(BrowserToolsInTabs, KeysIntoAPasswordAndWhatAPressSendsAskThePersonFirst) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  pageSite pages("/forms", kForms);
  ASSERT_TRUE(pages.server);
  auto hit = [&](const std::string& path) { return pages.count(path) > 0; };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;

  std::string site = pages.url();
  json made = mcp.call("tabs_create", {{"url", site + "/forms"}});
  ASSERT_EQ(browserServerRun::text(made), "tab=1 title=Forms url=" + site + "/forms") << made;
  std::string tree = browserServerRun::text(mcp.call("read_page", json::object()));
  auto ref = [&](const std::string& line) { return refIn(tree, line); };
  // One reading of the page serves the whole test, because the page is not replaced until the last
  // press is allowed.
  std::string pw = ref("textbox \"Password\""), go = ref("button \"Continue\""), keep = ref("link \"Keep\"");

  // Each question is answered in the app as it comes.
  size_t from = msgs().size();
  // The arguments are copied into the inner lambda because it runs after this one has returned.
  auto answer = [&](bool ok, const std::string& title, const std::string& text) {
    return [&, ok, title, text] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], title);
      // Just the start is compared: a question about a form begins with the method and the address
      // and may go on after them.
      EXPECT_EQ((*q)["text"].get<std::string>().rfind(text, 0), 0u) << (*q)["text"];
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      from = msgs().size();
    };
  };
  // Puts the focus into the field, which the key call below depends on because it names no
  // element. No `meanwhile` is passed, so a question at this point would go unanswered.
  EXPECT_FALSE(mcp.call("click", {{"ref", pw}})["result"].value("isError", false));
  // Keys are separated by spaces, so these are six keys, and the question must give the number 6
  // without the characters.
  json keys = mcp.call("key", {{"keys", "s e c r e t"}},
                       answer(false, "Claude Code (tab 1) wants to enter a password on " + site,
                              "textbox \"Password\"\n\nIt would type 6 characters (not shown) into this field."));
  EXPECT_EQ(browserServerRun::text(keys).rfind("declined: the person said no to \"enter a password\"", 0), 0u) << keys;
  // The typing was refused, so the password field is empty and the press is asked about as a form
  // being sent.
  mcp.call("click", {{"ref", go}},
           answer(false, "Claude Code (tab 1) wants to submit a form on " + site, "POST " + site + "/login"));
  EXPECT_FALSE(hit("/login"));
  // Taken before the press on "Keep", so that the check further down looks at messages from that
  // press onwards.
  size_t asked = msgs().size();
  EXPECT_FALSE(mcp.call("click", {{"ref", keep}})["result"].value("isError", false));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/api/save"); }, 30s));
  // Looks back more than it waits: the post has already reached the site, so a question that held
  // it up would be among the messages by now, and 1 ms is enough.
  EXPECT_FALSE(waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 1ms, asked));
  // The same button once more: the earlier no left the page able to submit, and a yes lets the
  // form go.
  mcp.call("click", {{"ref", go}},
           answer(true, "Claude Code (tab 1) wants to submit a form on " + site, "POST " + site + "/login"));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/login"); }, 30s));
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

TEST_F(BrowserToolsInTabs, CodexGetsSixSettingsFirstAndNeverAskIsPassedOn) {
  startNeverAsk();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  json s = firstStart("codex");
  json e = s["env"];
  std::string pane = e.value("VEXMOOR_PANE_SOCK", ""), web = e.value("VEXMOOR_WEB_PANE_SOCK", "");
  std::string vxm = vxmtest::binPath("vxm");
  // Eleven strings: the program and five pairs of -c and a setting. The values are TOML, so
  // strings keep their quotes and env is an inline table. VEXMOOR_NOASK is in it because of
  // startNeverAsk. Neighbouring string literals join into one, so the commas alone decide where an
  // argument ends.
  EXPECT_EQ(s["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                fakes + "/codex", "-c", "mcp_servers.vexmoor-browser.command=\"" + vxm + "\"", "-c",
                "mcp_servers.vexmoor-browser.args=[\"browser-mcp\"]", "-c",
                "mcp_servers.vexmoor-browser.env={VEXMOOR_DESK_TAB=\"1\",VEXMOOR_MCP_AGENT=\"Codex\",VEXMOOR_NOASK="
                "\"1\",VEXMOOR_PANE_SOCK=\"" +
                    pane + "\",VEXMOOR_WEB_PANE_SOCK=\"" + web + "\"}",
                "-c", "approval_policy=\"never\"", "-c", "sandbox_mode=\"danger-full-access\""}));
}

TEST_F(BrowserToolsInTabs, SwitchedOffTheWordsStayTheProgramsOwn) {
  // Has to come before start(), since a process gets its environment when it is started.
  env->set("VEXMOOR_DESK_BROWSER_MCP", "0");
  start();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  json s = firstStart("codex");
  // The program name alone, with no -c pairs. The socket path in the environment does not depend
  // on the switch.
  EXPECT_EQ(s["argv"], json::array({fakes + "/codex"}));
  EXPECT_FALSE(s["env"].value("VEXMOOR_WEB_PANE_SOCK", "").empty()) << "the tab still knows where the pane is";
}

}  // namespace

namespace {

// SHA-1, for the WebSocket handshake's answer only.
std::string sha1(const std::string& in) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = in;
  // Taken from the input before any padding is added, and in bits, as SHA-1 requires.
  uint64_t bits = static_cast<uint64_t>(in.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then eight bytes of length, which makes
  // whole 64-byte blocks. A 24-character key plus the 36 characters that socket() appends is 60
  // bytes: 61 with 0x80, 120 with the zeros, 128 with the length, so two blocks.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back(0);
  // Highest byte first: 60 bytes are 480 bits, or 0x1E0, so the last two bytes are 01 and E0.
  for (int i = 7; i >= 0; i--) m.push_back(static_cast<char>(bits >> (i * 8)));
  // `n` must lie between 1 and 31, as a shift by 32 would be undefined. The calls below use 1, 5
  // and 30.
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80];
    // Each byte passes through unsigned char first. Otherwise a byte of 0x80 or more could be
    // sign-extended and fill the higher bytes with ones.
    for (int i = 0; i < 16; i++)
      w[i] = static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4])) << 24 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 1])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 2])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 3]));
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      // Function and constant change after rounds 20, 40 and 60. The second and fourth groups
      // share the function but not the constant. The comma operator lets one branch set both.
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's value before that neighbour is
      // overwritten, and `t` was worked out from the old five.
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  // Twenty raw bytes, the highest byte of each word first, and not hex text: the handshake takes
  // the Base64 form of these bytes.
  std::string out;
  for (uint32_t v : h)
    for (int i = 3; i >= 0; i--) out.push_back(static_cast<char>(v >> (i * 8)));
  return out;
}

// A loopback site that serves the pages it is given and records every request with its method
// and body, and every message its WebSocket at "/ws" receives.
struct recordingSite {
  struct hit {
    std::string method, path, body;
  };
  // Guards `hits`, `messages` and `pages`, which handlers and test use at the same time. The
  // methods that need it lock it themselves, so a caller must not hold it.
  std::mutex mu;
  std::vector<hit> hits;
  std::vector<std::string> messages;
  std::map<std::string, std::pair<std::string, std::string>> pages;  // path: type, body
  // Last member, so it is destroyed before the data its handlers use.
  std::unique_ptr<vxmtest::RawServer> server;

  explicit recordingSite(const std::string& host) {
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token st) { serve(c, st); }, host);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) server = std::move(*s);
  }
  std::string url() const { return server ? server->url() : std::string(); }
  // Can be called while the server runs, and a second call for a path replaces its page. The pair
  // is stored type first and body second, the reverse of the parameters.
  void page(const std::string& path, const std::string& body, const std::string& type = "text/html") {
    std::lock_guard lk(mu);
    pages[path] = {type, body};
  }
  // A copy made under the lock, so the caller can go through it while more requests come in.
  std::vector<hit> all() {
    std::lock_guard lk(mu);
    return hits;
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return messages;
  }
  bool saw(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    return std::any_of(hits.begin(), hits.end(), [&](const hit& h) { return h.method == method && h.path == path; });
  }

 private:
  // `name` must be in lower case. The search runs on a lowered copy of the same length, and the
  // value is cut from the original at the same position, because the WebSocket key is
  // case-sensitive. The line break in front keeps the search from matching inside another header's
  // value.
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Two characters for the line break and one for the colon: for "content-length" that is 14 + 3
    // = 17.
    at += name.size() + 3;
    size_t end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  // More bytes of the connection, waiting while its stop is not asked for.
  static bool more(int fd, std::string& into, std::stop_token& st) {
    char buf[4096];
    while (!st.stop_requested()) {
      // Waits in slices of 50 ms, so a stop request is noticed soon even on a silent connection.
      if (plat::waitIO(fd, false, -1, 50) != plat::Wake::ready) continue;
      auto r = plat::recvSome(fd, buf, sizeof buf);
      if (r.err.is(plat::errWouldBlock)) continue;
      // Zero bytes mean that the other side has closed. What was gathered in `into` before stays
      // there.
      if (r.err || r.n == 0) return false;
      into.append(buf, static_cast<size_t>(r.n));
      return true;
    }
    return false;
  }
  void serve(const vxmtest::RawConn& c, std::stop_token st) {
    // The received head can already hold the start of the body after the blank line, so `rest`
    // begins with that part.
    size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string first = c.head.substr(0, c.head.find("\r\n"));
    std::string method = first.substr(0, first.find(' '));
    std::string rest = c.head.substr(end + 4);
    // Without the header atol gets an empty string and gives 0, and no body is read.
    size_t want = static_cast<size_t>(std::atol(header(c.head, "content-length").c_str()));
    // Ends early when the connection closes or a stop is asked for; the request is then recorded
    // with the bytes that did arrive.
    while (rest.size() < want && more(c.fd, rest, st)) {
    }
    {
      // Recorded before anything is sent back, so a hit shows that a request arrived, not that the
      // page has its answer yet.
      std::lock_guard lk(mu);
      hits.push_back({method, c.path(), rest.substr(0, want)});
    }
    // A plain request for "/ws" without the key falls through and is answered like any other path.
    if (c.path() == "/ws" && !header(c.head, "sec-websocket-key").empty()) return socket(c, st);
    std::pair<std::string, std::string> p;
    {
      std::lock_guard lk(mu);
      // The query is dropped for this lookup alone: "/results?page=2" gets the page stored for
      // "/results", while the recorded path keeps its query.
      auto it = pages.find(c.path().substr(0, c.path().find('?')));
      if (it != pages.end()) p = it->second;
    }
    // An empty type means that no page is stored for the path.
    if (p.first.empty()) c.reply(200, "{}");
    else c.reply(200, p.second, p.first);
  }
  void socket(const vxmtest::RawConn& c, std::stop_token st) {
    // The WebSocket standard has the server append this fixed string to the browser's key, hash
    // the result and send it back in Base64. A browser drops the connection if the value differs.
    std::string accept =
        base::encodeBase64(sha1(header(c.head, "sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    if (!c.send(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n\r\n"))
      return;
    std::string buf;
    for (;;) {
      while (buf.size() < 2)
        if (!more(c.fd, buf, st)) return;
      int op = buf[0] & 0x0f;
      // The low seven bits are the payload length, or a marker for a longer one. For "hi there"
      // the byte is 0x88, so the length is 8 and the frame takes 2 + 4 + 8 = 14 bytes.
      uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7f;
      size_t at = 2;
      // 126 means that the real length follows in two bytes and 127 in eight, highest byte first.
      // `at` then moves on to the mask.
      if (len >= 126) {
        size_t n = len == 126 ? 2 : 8;
        while (buf.size() < at + n)
          if (!more(c.fd, buf, st)) return;
        len = 0;
        for (size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(buf[at + i]);
        at += n;
      }
      // The 4 is for the mask that browsers put before the payload. It is taken as present; the
      // bit that announces it is not looked at.
      while (buf.size() < at + 4 + len)
        if (!more(c.fd, buf, st)) return;
      std::string payload = buf.substr(at + 4, len);
      // Undoes the mask: payload byte i was combined by XOR with mask byte i modulo 4.
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ buf[at + i % 4]);
      // One read can bring several frames, so exactly this one is removed and the start of the
      // next stays.
      buf.erase(0, at + 4 + len);
      if (op == 8) return;
      // Text and binary frames are stored as they come. Other kinds are read past without an
      // answer, and parts of a split message are not put together.
      if (op == 1 || op == 2) {
        std::lock_guard lk(mu);
        messages.push_back(payload);
      }
    }
  }
};

constexpr const char* kSecret = "hunter22-secret";

// Where each page puts what the agent presses: rows 0 to 3, their middles at y 35, 95, 155, 215.
constexpr const char* kRows =
    "<style>body{margin:0} .r{position:absolute;left:20px;width:200px;height:30px;box-sizing:border-box;margin:0} "
    ".r0{top:20px} .r1{top:80px} .r2{top:140px} .r3{top:200px} "
    "iframe{position:absolute;left:0;top:0;width:400px;height:300px;border:0}</style>";
std::string rowsPage(const std::string& body) {
  return std::string("<!doctype html><html><body>") + kRows + body + "</body></html>";
}
// Top plus half the height, from the styles above: 20 + 15 = 35, 80 + 15 = 95. A frame sits at 0,0
// without a border, so the same points hit the rows of a page inside it.
constexpr int kRow[] = {35, 95, 155, 215};

}  // namespace

// Answers questions from a second thread, since the test's own thread is blocked in call() until
// the tool replies. A test sets `yes`, calls answerAll once, and then compares count() and title()
// with what it expects after each act.
class AgentBrowserSends : public BrowserToolsInTabs {
 protected:
  // Every question the desktop app is asked, answered as `yes` says (no unless it says yes).
  std::mutex qmu;
  std::vector<json> questions;
  // Called with `qmu` held, so it must not use count(), title() or anything else that takes that
  // lock.
  std::function<bool(const json&)> yes = [](const json&) { return false; };
  std::jthread answerer;
  void answerAll() {
    answerer = std::jthread([this](std::stop_token st) {
      // Index of the first message not yet looked at. It starts at 0, so messages sent before the
      // thread began are looked at too.
      size_t from = 0;
      while (!st.stop_requested()) {
        auto all = msgs();
        for (; from < all.size(); from++) {
          const json& m = all[from];
          if (m["t"] != "native.confirm") continue;
          bool ok;
          {
            // The question is stored before its answer is written. When the tool call returns,
            // having needed that answer, count() already includes the question.
            std::lock_guard lk(qmu);
            questions.push_back(m);
            ok = yes(m);
          }
          (void)host->write(json{{"t", "native.confirmed"}, {"rid", m["rid"]}, {"ok", ok}}.dump() + "\n");
        }
        std::this_thread::sleep_for(50ms);  // a poll of the app's lines, not a wait for an event
      }
    });
  }
  void TearDown() override {
    // Assigning an empty thread asks the old one to stop and joins it. That has to happen before
    // the base class tears down, because the thread uses the host and its messages.
    answerer = {};
    BrowserToolsInTabs::TearDown();
  }
  bool asked(const std::string& title, const std::string& text = "") {
    std::lock_guard lk(qmu);
    return std::any_of(questions.begin(), questions.end(), [&](const json& q) {
      return q.value("title", "").find(title) != std::string::npos &&
             q.value("text", "").find(text) != std::string::npos;
    });
  }
  size_t count() {
    std::lock_guard lk(qmu);
    return questions.size();
  }
  // An index past the end gives an empty string, so a missing question fails the comparison and
  // does not read outside the list.
  std::string title(size_t i) {
    std::lock_guard lk(qmu);
    return i < questions.size() ? questions[i].value("title", "") : std::string();
  }
  std::string askedList() {
    std::lock_guard lk(qmu);
    std::string s;
    for (auto& q : questions) s += q.value("title", "") + " | " + q.value("text", "") + "\n";
    return s;
  }
  // "tab=1 title=Shop" gives 1, as atoll stops at the space. An answer of another form, such as a
  // refusal, gives 0, which callers take as failure.
  static int64_t tabIn(const json& answer) {
    std::string t = browserServerRun::text(answer);
    if (!t.starts_with("tab=")) return 0;
    return std::atoll(t.c_str() + 4);
  }
};

// An ordinary session is asked only about what the agent is about to do that matters, naming the
// site; the page's own traffic goes unasked; a no sends nothing and leaves the page working.
TEST_F(AgentBrowserSends, AnOrdinarySessionAsksOnlyBeforeTheActsThatMatter) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  recordingSite site("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(site.server && other.server);
  // The socket is a global of the page, so the onclick scripts of the pages that include this can
  // send through `ws`.
  const std::string socket = "<script>const ws = new WebSocket('ws://' + location.host + '/ws');</script>";
  // The form has one text field and no button, so Enter is what submits it. The oninput fetch is
  // the page's own traffic, caused by typing.
  site.page("/search", rowsPage("<form action=\"/results\" method=\"get\"><input class=\"r r0\" name=\"q\" "
                                "aria-label=\"Search\" oninput=\"fetch('/suggest?q=' + encodeURIComponent(this.value))"
                                "\"></form>"));
  site.page("/results", rowsPage("<a class=\"r r0\" href=\"/article\">First result</a>"
                                 "<a class=\"r r1\" href=\"/results?page=2\">Next page</a>"));
  // Loading sends four beacons and one post, and the press sends one more post, which gives the
  // counts of 4 and 2 waited for below.
  site.page(
      "/article",
      rowsPage("<script>for (let i = 0; i < 4; i++) navigator.sendBeacon('/analytics', 'view ' + i); "
               "fetch('/collect', {method: 'POST', body: 'load'});</script>"
               "<button class=\"r r0\" type=\"button\" onclick=\"fetch('/collect', {method: 'POST', body: "
               "'more'}); this.textContent = 'Shown'\">Read more</button><p style=\"margin-top:300px\">Tea.</p>"));
  site.page("/login", rowsPage("<form method=\"post\" action=\"/session\"><input class=\"r r0\" name=\"user\" "
                               "aria-label=\"User\"><input class=\"r r1\" name=\"pw\" type=\"password\" "
                               "aria-label=\"Password\"><button class=\"r r2\">Log in</button></form>"));
  other.page("/login", rowsPage("<form method=\"post\" action=\"/session\"><input class=\"r r1\" name=\"pw\" "
                                "type=\"password\" aria-label=\"Password\"></form>"));
  site.page("/contact", rowsPage("<form method=\"post\" action=\"/contact\"><input class=\"r r0\" name=\"name\" "
                                 "aria-label=\"Name\"><input class=\"r r1\" name=\"message\" aria-label=\"Message\">"
                                 "<button class=\"r r2\">Send message</button></form>"));
  site.page("/chat", rowsPage(socket + "<input class=\"r r0\" id=\"say\" aria-label=\"Say\"><button class=\"r r2\" "
                                       "type=\"button\" onclick=\"ws.send(document.getElementById('say').value)\">Send"
                                       "</button>"));
  site.page("/shop", rowsPage("<p id=\"list\" class=\"r r0\">loading</p><script>fetch('/graphql', {method: 'POST', "
                              "body: '{\"query\":\"{products{name}}\"}'}).then(r => r.text()).then(t => "
                              "document.getElementById('list').textContent = 'Green tea ' + t.length)</script>"
                              "<button class=\"r r2\" onclick=\"fetch('/order', {method: 'POST', body: 'tea'})\">Buy "
                              "now</button>"));
  site.page("/dashboard",
            rowsPage("<script>setInterval(() => fetch('/poll', {method: 'POST', body: 'since'}), 300)</script>"));
  // Presses nobody is asked about beforehand that submit a form: to a new tab, and in a frame of
  // another site.
  site.page("/quiet", rowsPage("<form id=\"f\" method=\"post\" action=\"/quiet\" target=\"_blank\"><input "
                               "type=\"hidden\" name=\"x\" value=\"1\"></form><div class=\"r r2\" role=\"button\" "
                               "tabindex=\"0\" onclick=\"document.getElementById('f').submit()\">Continue</div>"));
  // The fetch to /inner-ready tells the test that the frame has loaded; a press before that could
  // miss the button.
  other.page("/inner", rowsPage("<script>onload = () => fetch('/inner-ready')</script><form id=\"f\" method=\"post\" "
                                "action=\"/inner\"><input type=\"hidden\" name=\"x\" "
                                "value=\"1\"></form><div class=\"r r2\" role=\"button\" tabindex=\"0\" onclick=\""
                                "document.getElementById('f').submit()\">Continue</div>"));
  site.page("/framed", rowsPage("<iframe src=\"" + other.url() + "/inner\"></iframe>"));
  // A password the page filled itself, as a saved-password fill does, and a press that sends it.
  site.page("/saved", rowsPage(socket + "<input class=\"r r1\" id=\"pw\" type=\"password\" aria-label=\"Password\">"
                                        "<script>document.getElementById('pw').value = 'saved-secret-1'</script><div "
                                        "class=\"r r2\" role=\"button\" tabindex=\"0\" onclick=\"const v = document."
                                        "getElementById('pw').value; ws.send(v); location.href = '/next?p=' + v\">"
                                        "Continue</div>"));
  site.page("/pay", rowsPage("<input class=\"r r0\" aria-label=\"Card\">"));

  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;
  // Set before answerAll starts the thread that reads it.
  yes = [](const json&) { return true; };
  answerAll();
  // Counts without the query, so "/results?q=..." and "/results?page=2" add up under "/results".
  auto hits = [](recordingSite& s, const std::string& method, const std::string& path) {
    auto all = s.all();
    return std::count_if(all.begin(), all.end(), [&](const auto& h) {
      return h.method == method && h.path.substr(0, h.path.find('?')) == path;
    });
  };
  auto says = [](const json& a) { return browserServerRun::text(a); };
  json made = mcp.call("tabs_create", {{"url", site.url() + "/search"}});
  int64_t tab = tabIn(made);
  ASSERT_GT(tab, 0) << made;
  // x is the middle of a row: 20 + 200 / 2 = 120.
  auto at = [&](int row) { return json{{"tab", tab}, {"x", 120}, {"y", kRow[row]}}; };
  auto go = [&](recordingSite& s, const std::string& path) {
    json r = mcp.call("navigate", {{"tab", tab}, {"url", s.url() + path}});
    EXPECT_EQ(says(r).find("declined"), std::string::npos) << r;
  };
  // The click gives the field the focus, and the type call, which names no element, goes there.
  auto typeAt = [&](int row, const std::string& text) {
    mcp.call("click", at(row));
    return mcp.call("type", {{"tab", tab}, {"text", text}});
  };

  // The search: its autocomplete as the agent types is the page's; its Enter is asked.
  typeAt(0, "green tea");
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/suggest") > 0; }, 30s));
  // Checked after a suggestion request has reached the site, so typing has had its effect without
  // a question.
  EXPECT_EQ(count(), 0u) << askedList();
  mcp.call("key", {{"tab", tab}, {"keys", "Enter"}});
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/results") > 0; }, 30s)) << askedList();
  // The results' next page, an article with its analytics.
  mcp.call("click", at(1));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/results") > 1; }, 30s));
  go(site, "/article");
  mcp.call("click", at(0));
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] { return hits(site, "POST", "/analytics") >= 4 && hits(site, "POST", "/collect") >= 2; }, 30s));
  // The log-in: the password, then the press that sends it.
  go(site, "/login");
  typeAt(0, "sam");
  typeAt(1, kSecret);
  mcp.call("click", at(2));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "POST", "/session") > 0; }, 30s)) << askedList();
  // The contact form's send, the chat message, the shop that reads by POST, the purchase.
  go(site, "/contact");
  typeAt(0, "Sam");
  typeAt(1, "Hello there");
  mcp.call("click", at(2));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "POST", "/contact") > 0; }, 30s)) << askedList();
  go(site, "/chat");
  // ws.send throws while the socket is still connecting, so the test first waits until the site
  // has had the handshake request.
  ASSERT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/ws") > 0; }, 30s));
  typeAt(0, "hi there");
  mcp.call("click", at(2));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return site.got().size() == 1; }, 30s)) << askedList();
  go(site, "/shop");
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "POST", "/graphql") > 0; }, 30s));
  mcp.call("click", at(2));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hits(site, "POST", "/order") > 0; }, 30s)) << askedList();
  // A dashboard polling while the agent waits.
  go(site, "/dashboard");
  mcp.call("wait", {{"tab", tab}, {"ms", 2000}});
  // A post every 300 ms makes about six in the 2000 ms wait; asking for three leaves room for a
  // slow machine.
  EXPECT_GE(hits(site, "POST", "/poll"), 3);

  const std::string by = "Claude Code (tab 1) wants to ", on = " on " + site.url();
  // One entry for each act, in order: the search, typing the password, pressing "Log in", the
  // contact form, the chat message and the purchase. The links, the analytics, the read by POST
  // and the polling must add none.
  const std::vector<std::string> wanted = {by + "submit a form" + on,    by + "enter a password" + on,
                                           by + "enter a password" + on, by + "send or submit" + on,
                                           by + "send or submit" + on,   by + "buy or pay" + on};
  ASSERT_EQ(count(), wanted.size()) << askedList();
  for (size_t i = 0; i < wanted.size(); i++) EXPECT_EQ(title(i), wanted[i]) << askedList();

  // Each no: nothing of it is sent and the page goes on working.
  yes = [](const json&) { return false; };
  // Reads the text of the page as it is now, which shows that it was not left and still responds
  // after a refusal.
  auto usable = [&](const std::string& text) {
    json page = mcp.call("get_page_text", {{"tab", tab}});
    EXPECT_NE(says(page).find(text), std::string::npos) << page;
  };
  go(site, "/contact");
  typeAt(1, "Hello again");
  EXPECT_EQ(says(mcp.call("click", at(2))).rfind("declined: the person said no to \"send or submit\"", 0), 0u);
  usable("Send message");
  go(site, "/chat");
  // The sockets add up over the test: the first chat visit made one, this visit makes two, and the
  // page /saved makes three.
  ASSERT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/ws") > 1; }, 30s));
  typeAt(0, "hi again");
  EXPECT_EQ(says(mcp.call("click", at(2))).rfind("declined: the person said no to \"send or submit\"", 0), 0u);
  usable("Send");
  go(site, "/shop");
  EXPECT_EQ(says(mcp.call("click", at(2))).rfind("declined: the person said no to \"buy or pay\"", 0), 0u);
  usable("Green tea");
  // The four refusals that follow are the questions before + 0 to before + 3: the frame, the new
  // tab, the filled password and the card.
  size_t before = count();
  go(site, "/framed");
  ASSERT_TRUE(vxmtest::waitCondition([&] { return other.saw("GET", "/inner-ready"); }, 30s));
  json framed = mcp.call("click", at(2));
  EXPECT_EQ(says(framed).rfind("declined: the person said no to \"submit a form\"", 0), 0u) << framed;
  // For an act inside a frame the question names the frame's site first and then the page around
  // it.
  EXPECT_EQ(title(before), by + "submit a form on " + other.url() + ", inside a page of " + site.url()) << askedList();
  go(site, "/quiet");
  EXPECT_EQ(says(mcp.call("click", at(2))).rfind("declined: the person said no to \"submit a form\"", 0), 0u);
  EXPECT_EQ(title(before + 1), by + "submit a form" + on) << askedList();
  usable("Continue");
  // The prefilled password: the press is asked about before it happens.
  go(site, "/saved");
  ASSERT_TRUE(vxmtest::waitCondition([&] { return hits(site, "GET", "/ws") > 2; }, 30s));
  EXPECT_EQ(says(mcp.call("click", at(2))).rfind("declined: the person said no to \"enter a password\"", 0), 0u);
  EXPECT_EQ(title(before + 2), by + "enter a password" + on) << askedList();
  // A card typed one key at a time is a card by the time it is one.
  go(site, "/pay");
  mcp.call("click", at(0));
  std::string card = "4111111111111111", refused;
  // One digit per call, as a person would type. The loop ends at the first refusal, and `refused`
  // keeps that reply for the check.
  for (char digit : card) {
    refused = says(mcp.call("key", {{"tab", tab}, {"keys", std::string(1, digit)}}));
    if (refused.starts_with("declined")) break;
  }
  EXPECT_EQ(refused.rfind("declined: the person said no to \"enter card details\"", 0), 0u) << refused << askedList();
  EXPECT_EQ(count(), before + 4) << askedList();
  // The one contact post and the one order come from the part answered with yes; the refused acts
  // added nothing on either site.
  for (recordingSite* s : {&site, &other}) {
    EXPECT_EQ(hits(*s, "POST", "/contact"), s == &site ? 1 : 0);
    EXPECT_EQ(hits(*s, "POST", "/order"), s == &site ? 1 : 0);
    EXPECT_EQ(hits(*s, "POST", "/quiet") + hits(*s, "POST", "/inner") + hits(*s, "GET", "/next"), 0);
  }
  EXPECT_EQ(site.got(), std::vector<std::string>{"hi there"});

  // A yes to one site's password covers nothing on another's.
  yes = [](const json&) { return true; };
  go(site, "/login");
  mcp.call("click", at(1));
  // Three keys in one call make one question. The single key on the other site makes another, so
  // the count rises by two.
  mcp.call("key", {{"tab", tab}, {"keys", "a b c"}});
  go(other, "/login");
  mcp.call("click", at(1));
  mcp.call("key", {{"tab", tab}, {"keys", "d"}});
  ASSERT_EQ(count(), before + 6) << askedList();
  EXPECT_EQ(title(before + 4), by + "enter a password" + on);
  EXPECT_EQ(title(before + 5), by + "enter a password on " + other.url());

  // Never-ask: the tools server says so, and the act is refused with nothing asked.
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
  // The configuration of this tab does not set the variable, so the server started next takes it
  // from the test's environment.
  env->set("VEXMOOR_NOASK", "1");
  auto never = sameTabServer();
  ASSERT_TRUE(never);
  // The tab and its focus outlive the first tools server, so this text would go into the password
  // field clicked last.
  json typed = never->call("type", {{"tab", tab}, {"text", kSecret}});
  EXPECT_EQ(says(typed),
            "not done: an agent never does \"enter a password\" (textbox \"Password\") by itself, and this session "
            "does not ask the person. Send the question to your coordinator with `vxm desk session send` and go on "
            "with other work.")
      << typed;
  EXPECT_EQ(count(), before + 6) << askedList();
  never->c->closeStdin();
  (void)never->c->wait(20s);
}

// Each field a person would call a password, a card number or a code is asked about before the
// first character of it reaches the page, however the page builds it; an act inside another
// site's frame is asked about once, in that site's name; a click into a field asks nothing.
TEST_F(AgentBrowserSends, SecretsAreAskedAboutBeforeTheirFirstCharacterReachesThePage) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  recordingSite site("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(site.server && other.server);
  // Every field tells its site what it holds at each change.
  const std::string tell = " oninput=\"fetch('/got?f=' + this.id + '&v=' + encodeURIComponent(this.value))\"";
  // `id` is repeated in the /got request that the field sends on each change, which is how told()
  // finds its reports.
  auto field = [&](const std::string& id, const std::string& attrs) {
    return "<p><input id=\"" + id + "\" " + attrs + tell + "></p>";
  };
  // The fields give themselves away in different ways: by autocomplete, by a style that draws text
  // as dots, or, for "plain" and the four boxes, by nothing but what is typed into them.
  site.page(
      "/fields",
      "<!doctype html><html><body><form>" +
          field("shown", "type=\"text\" autocomplete=\"current-password\" aria-label=\"Your secret\"") +
          "<p><label for=\"masked\">Password</label><input id=\"masked\" type=\"text\" "
          "style=\"-webkit-text-security:disc\"" +
          tell + "></p>" + field("fresh", "type=\"text\" autocomplete=\"new-password\" aria-label=\"Choose one\"") +
          field("plain", "aria-label=\"Reference\"") + field("cc", "autocomplete=\"cc-number\" aria-label=\"Number\"") +
          "</form><form>" + field("b1", "maxlength=\"4\" aria-label=\"Box 1\"") +
          field("b2", "maxlength=\"4\" aria-label=\"Box 2\"") + field("b3", "maxlength=\"4\" aria-label=\"Box 3\"") +
          field("b4", "maxlength=\"4\" aria-label=\"Box 4\"") + "</form></body></html>");
  // A sign-in of another site in a frame, its password filled by the page itself.
  other.page("/signin", rowsPage("<form method=\"post\" action=\"/subscribe\"><input class=\"r r0\" name=\"email\" "
                                 "aria-label=\"Email\"><input class=\"r r1\" id=\"pw\" name=\"pw\" type=\"password\" "
                                 "aria-label=\"Password\"><button class=\"r r2\">Continue</button></form><script>"
                                 "document.getElementById('pw').value = 'page-filled'</script>"));
  site.page("/framed", rowsPage("<iframe src=\"" + other.url() + "/signin\"></iframe>"));

  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;
  answerAll();
  auto says = [](const json& a) { return browserServerRun::text(a); };
  // The longest value the page was told field `id` holds.
  auto told = [&](const std::string& id) {
    // Gives -1 if the field reported nothing, and otherwise the longest reported length. The
    // longest is taken because reports can arrive out of order. Lengths are those of the encoded
    // text, which for digits is one each.
    size_t most = 0;
    bool any = false;
    for (auto& h : site.all()) {
      std::string head = "/got?f=" + id + "&v=";
      if (!h.path.starts_with(head)) continue;
      any = true;
      most = std::max(most, h.path.size() - head.size());
    }
    return any ? static_cast<long>(most) : -1L;
  };
  json made = mcp.call("tabs_create", {{"url", site.url() + "/fields"}});
  int64_t tab = tabIn(made);
  ASSERT_GT(tab, 0) << made;
  std::string tree = says(mcp.call("read_page", {{"tab", tab}}));
  auto ref = [&](const std::string& line) { return refIn(tree, line); };
  const std::string by = "Claude Code (tab 1) wants to ", on = " on " + site.url();
  const std::string declined = "declined: the person said no to ";

  // A password by what the page declares or shows: asked before anything is typed.
  struct secretField {
    // The input's id, for told(). `line` is the element as read_page shows it, used to find the
    // ref and expected again in the refusal.
    const char* id;
    const char* line;
  };
  const secretField secrets[] = {
      {"shown", "textbox \"Your secret\""}, {"masked", "textbox \"Password\""}, {"fresh", "textbox \"Choose one\""}};
  for (const secretField& f : secrets) {
    SCOPED_TRACE(f.id);
    size_t before = count();
    json typed = mcp.call("type", {{"tab", tab}, {"ref", ref(f.line)}, {"text", kSecret}});
    EXPECT_EQ(says(typed).rfind(declined + "\"enter a password\" (" + f.line + ")", 0), 0u) << typed;
    // Asserted before title(before) is read, which is the question this step added.
    ASSERT_EQ(count(), before + 1);
    EXPECT_EQ(title(before), by + "enter a password" + on);
    EXPECT_EQ(told(f.id), -1) << "the page got none of it";
  }

  // A card typed one digit per call into a field that says nothing: the question comes before
  // the seventh digit, which the page never gets.
  ASSERT_FALSE(says(mcp.call("click", {{"tab", tab}, {"ref", ref("textbox \"Reference\"")}})).starts_with("declined"));
  size_t before = count();
  std::string refused;
  for (char digit : std::string("4111111111111111")) {
    refused = says(mcp.call("key", {{"tab", tab}, {"keys", std::string(1, digit)}}));
    if (refused.starts_with("declined")) break;
  }
  EXPECT_EQ(refused.rfind(declined + "\"enter card details\"", 0), 0u) << refused;
  EXPECT_EQ(count(), before + 1);
  // Six digits went through one by one and the seventh was refused, so the longest value the site
  // heard of has six.
  EXPECT_EQ(told("plain"), 6);
  // A field the page names a card's number: before its first digit.
  ASSERT_FALSE(says(mcp.call("click", {{"tab", tab}, {"ref", ref("textbox \"Number\"")}})).starts_with("declined"));
  EXPECT_EQ(says(mcp.call("key", {{"tab", tab}, {"keys", "4"}})).rfind(declined + "\"enter card details\"", 0), 0u);
  EXPECT_EQ(told("cc"), -1);
  // A card in four fields of four: before the last of them.
  before = count();
  // Twelve digits pass without a question although six were the limit in one field; the first
  // digit in the fourth box, the thirteenth, is the one asked about.
  for (const char* box : {"Box 1", "Box 2", "Box 3"}) {
    json typed =
        mcp.call("type", {{"tab", tab}, {"ref", ref(std::string("textbox \"") + box + "\"")}, {"text", "4111"}});
    EXPECT_FALSE(says(typed).starts_with("declined")) << box << ": " << typed;
  }
  EXPECT_EQ(count(), before) << askedList();
  ASSERT_FALSE(says(mcp.call("click", {{"tab", tab}, {"ref", ref("textbox \"Box 4\"")}})).starts_with("declined"));
  EXPECT_EQ(says(mcp.call("key", {{"tab", tab}, {"keys", "1"}})).rfind(declined + "\"enter card details\"", 0), 0u);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(told("b3"), 4);
  EXPECT_EQ(told("b4"), -1);

  // Another site's sign-in in a frame: a click into its Email asks nothing; its press is asked
  // about once, naming that site inside this one, and the yes lets the form it submits go.
  json moved = mcp.call("navigate", {{"tab", tab}, {"url", site.url() + "/framed"}});
  ASSERT_EQ(says(moved).find("declined"), std::string::npos) << moved;
  auto at = [&](int row) { return json{{"tab", tab}, {"x", 120}, {"y", kRow[row]}}; };
  ASSERT_TRUE(vxmtest::waitCondition([&] { return other.saw("GET", "/signin"); }, 30s));
  before = count();
  json email = mcp.call("click", at(0));
  EXPECT_EQ(says(email).find("declined"), std::string::npos) << email;
  EXPECT_EQ(count(), before) << askedList();
  {
    // The answering thread calls `yes` under this lock, so it is replaced under the same one.
    std::lock_guard lk(qmu);
    yes = [](const json&) { return true; };
  }
  json pressed = mcp.call("click", at(2));
  EXPECT_EQ(says(pressed).find("declined"), std::string::npos) << pressed;
  EXPECT_TRUE(vxmtest::waitCondition([&] { return other.saw("POST", "/subscribe"); }, 30s)) << askedList();
  // One question covers both the filled password and the form that the press submits.
  ASSERT_EQ(count(), before + 1) << askedList();
  EXPECT_EQ(title(before), by + "enter a password on " + other.url() + ", inside a page of " + site.url());

  // Never-ask, said by the tools server: each of them refused with nothing asked.
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
  env->set("VEXMOOR_NOASK", "1");
  auto never = sameTabServer();
  ASSERT_TRUE(never);
  before = count();
  json back = never->call("navigate", {{"tab", tab}, {"url", site.url() + "/fields"}});
  ASSERT_EQ(says(back).find("declined"), std::string::npos) << back;
  // The page was loaded anew, so its refs are read again and not taken from the first reading.
  tree = says(never->call("read_page", {{"tab", tab}}));
  for (const secretField& f : secrets) {
    SCOPED_TRACE(f.id);
    json typed = never->call("type", {{"tab", tab}, {"ref", ref(f.line)}, {"text", kSecret}});
    EXPECT_EQ(says(typed), std::string("not done: an agent never does \"enter a password\" (") + f.line +
                               ") by itself, and this session does not ask the person. Send the question to your "
                               "coordinator with `vxm desk session send` and go on with other work.")
        << typed;
    // told() looks at the requests of the whole test, so -1 shows that neither the refused
    // attempts nor these reached the field.
    EXPECT_EQ(told(f.id), -1);
  }
  EXPECT_EQ(count(), before) << askedList();
  never->c->closeStdin();
  (void)never->c->wait(20s);
}
