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

const std::vector<std::string> kTools = {"tabs_context", "find",       "read_page", "get_page_text",
                                         "screenshot",   "wait",       "scroll",    "tabs_create",
                                         "tabs_close",   "navigate",   "click",     "type",
                                         "key",          "form_input", "highlight", "request_attention"};

// The server Claude Code is told to start, on pipes, answering one request at a time.
struct browserServerRun {
  std::unique_ptr<vxmtest::Child> c;
  int next = 0;
  json call(const std::string& tool, const json& args, const std::function<void()>& meanwhile = nullptr) {
    int id = ++next;
    json req = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    EXPECT_FALSE(c->write(req.dump() + "\n"));
    if (meanwhile) meanwhile();
    json got;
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
  static std::string text(const json& a) { return a["result"]["content"][0].value("text", ""); }
};

// A loopback site of the test's own: one page at its path ("{}" at any other), and the paths asked for.
struct pageSite {
  std::mutex mu;
  std::vector<std::string> hits;
  std::unique_ptr<vxmtest::RawServer> server;
  pageSite(std::string path, std::string page) {
    auto s = vxmtest::RawServer::start([this, path, page](const vxmtest::RawConn& c, std::stop_token) {
      {
        std::lock_guard lk(mu);
        hits.push_back(c.path());
      }
      if (c.path() == path) c.reply(200, page, "text/html");
      else c.reply(200, "{}");
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) server = std::move(*s);
  }
  std::string url() const { return server ? server->url() : std::string(); }
  long count(const std::string& path) {
    std::lock_guard lk(mu);
    return std::count(hits.begin(), hits.end(), path);
  }
};

class BrowserToolsInTabs : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    env->unset("VEXMOOR_DESK_BROWSER_MCP");
  }
  json firstStart(const std::string& name) {
    EXPECT_TRUE(waitFile([&] { return !starts(name).empty(); })) << host->out() << host->err();
    auto s = starts(name);
    return s.empty() ? json::object() : s[0];
  }
  // The browser tools server of a new Claude Code tab, started as Claude Code is told to.
  std::unique_ptr<browserServerRun> claudeTabServer() {
    start();
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    json s = firstStart("claude");
    auto argv = s["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv.size(), 7u);
    if (argv.size() != 7) return nullptr;
    json config = json::parse(argv[4])["mcpServers"]["vexmoor-browser"];
    for (auto& [k, v] : config["env"].items()) env->set(k, v.get<std::string>());
    auto child = env->start(config["command"], config["args"].get<std::vector<std::string>>());
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    return std::make_unique<browserServerRun>(browserServerRun{std::move(*child)});
  }
};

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
  for (auto& t : kTools) allowed += (allowed.empty() ? "" : ",") + ("mcp__vexmoor-browser__" + t);
  EXPECT_EQ(argv[6], allowed);

  json e = s["env"];
  std::string pane = e.value("VEXMOOR_PANE_SOCK", ""), web = e.value("VEXMOOR_WEB_PANE_SOCK", "");
  EXPECT_FALSE(pane.empty()) << e;
  EXPECT_TRUE(web.ends_with("/web-pane.sock")) << e;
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
  json list = json::parse(lines[1]);
  for (auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  std::vector<std::string> want = kTools;
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want) << "every allowed tool is one the server has";
}

constexpr const char* kShop = R"HTML(<!doctype html><html><head><title>Shop</title></head><body>
<label for="pw">Password</label><input id="pw" type="password">
<button onclick="fetch('/clicked')">Buy now</button>
</body></html>)HTML";

TEST_F(BrowserToolsInTabs, ClaudeCodeDrivesTheDesksOwnBrowserAndThePersonIsAsked) {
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
  std::string ref = tree.substr(at + key.size(), tree.find(']', at) - at - key.size());

  // The person is asked in the desktop app, and says no: the page sees nothing.
  size_t from = msgs().size();
  auto answer = [&](bool ok) {
    return [&, ok] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], "Claude Code (tab 1) wants to buy or pay");
      EXPECT_EQ((*q)["text"], "button \"Buy now\"\n\nPressing it may purchase on " + site.url() + ".");
      EXPECT_EQ((*q)["yes"], "Allow");
      EXPECT_EQ((*q)["no"], "Not now");
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      from = msgs().size();
    };
  };
  json no = mcp.call("click", {{"ref", ref}}, answer(false));
  EXPECT_EQ(browserServerRun::text(no).rfind("declined: the person said no to \"buy or pay\" (button \"Buy now\")", 0),
            0u)
      << no;
  EXPECT_EQ(clicked(), 0);
  json yes = mcp.call("click", {{"ref", ref}}, answer(true));
  EXPECT_NE(browserServerRun::text(yes).find("sensitive=purchase"), std::string::npos) << yes;
  EXPECT_TRUE(vxmtest::waitCondition([&] { return clicked() == 1; }, 30s));

  json shot = mcp.call("screenshot", json::object());
  EXPECT_EQ(shot["result"]["content"][0]["type"], "image") << shot.dump().substr(0, 300);
  EXPECT_EQ(shot["result"]["content"][1]["type"], "text");
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

constexpr const char* kForms = R"HTML(<!doctype html><html><head><title>Forms</title></head><body>
<form id="login" method="post" action="/login">
<label for="pw">Password</label><input id="pw" name="pw" type="password">
<div role="button" tabindex="0" onclick="document.getElementById('login').submit()">Continue</div>
</form>
<a href="#" onclick="fetch('/api/save', {method: 'POST', body: 'x=1'}); return false;">Keep</a>
</body></html>)HTML";

// Keys into a password field, and a press whose script submits or posts: the person is asked in
// the desktop app, and until they say yes nothing reaches the site.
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
  auto ref = [&](const std::string& line) {
    size_t at = tree.find(line + " [");
    EXPECT_NE(at, std::string::npos) << line << "\n" << tree;
    if (at == std::string::npos) return std::string();
    at += line.size() + 2;
    return tree.substr(at, tree.find(']', at) - at);
  };
  std::string pw = ref("textbox \"Password\""), go = ref("button \"Continue\""), keep = ref("link \"Keep\"");

  // Each question is answered in the app as it comes.
  size_t from = msgs().size();
  auto answer = [&](bool ok, const std::string& title, const std::string& text) {
    return [&, ok, title, text] {
      auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; }, 60s, from);
      ASSERT_TRUE(q) << host->out();
      EXPECT_EQ((*q)["title"], title);
      EXPECT_EQ((*q)["text"].get<std::string>().rfind(text, 0), 0u) << (*q)["text"];
      send(json{{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", ok}}.dump());
      from = msgs().size();
    };
  };
  EXPECT_FALSE(mcp.call("click", {{"ref", pw}})["result"].value("isError", false));
  json keys = mcp.call("key", {{"keys", "s e c r e t"}},
                       answer(false, "Claude Code (tab 1) wants to enter a password",
                              "textbox \"Password\"\n\nIt would type 6 characters (not shown) into this field."));
  EXPECT_EQ(browserServerRun::text(keys).rfind("declined: the person said no to \"enter a password\"", 0), 0u) << keys;
  mcp.call("click", {{"ref", go}},
           answer(false, "Claude Code (tab 1) wants to submit a form on " + site, "POST " + site + "/login"));
  mcp.call("click", {{"ref", keep}},
           answer(false, "Claude Code (tab 1) wants to send or submit on " + site, "POST " + site + "/api/save"));
  EXPECT_FALSE(hit("/login"));
  EXPECT_FALSE(hit("/api/save"));

  mcp.call("click", {{"ref", keep}},
           answer(true, "Claude Code (tab 1) wants to send or submit on " + site, "POST " + site + "/api/save"));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return hit("/api/save"); }, 30s));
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
  env->set("VEXMOOR_DESK_BROWSER_MCP", "0");
  start();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  json s = firstStart("codex");
  EXPECT_EQ(s["argv"], json::array({fakes + "/codex"}));
  EXPECT_FALSE(s["env"].value("VEXMOOR_WEB_PANE_SOCK", "").empty()) << "the tab still knows where the pane is";
}

}  // namespace

namespace {

// SHA-1, for the WebSocket handshake's answer only.
std::string sha1(const std::string& in) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = in;
  uint64_t bits = static_cast<uint64_t>(in.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; i--) m.push_back(static_cast<char>(bits >> (i * 8)));
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
      w[i] = static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4])) << 24 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 1])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 2])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(m[off + i * 4 + 3]));
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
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
  std::mutex mu;
  std::vector<hit> hits;
  std::vector<std::string> messages;
  std::map<std::string, std::pair<std::string, std::string>> pages;  // path: type, body
  std::unique_ptr<vxmtest::RawServer> server;

  explicit recordingSite(const std::string& host) {
    auto s = vxmtest::RawServer::start([this](const vxmtest::RawConn& c, std::stop_token st) { serve(c, st); }, host);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (s) server = std::move(*s);
  }
  std::string url() const { return server ? server->url() : std::string(); }
  void page(const std::string& path, const std::string& body, const std::string& type = "text/html") {
    std::lock_guard lk(mu);
    pages[path] = {type, body};
  }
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
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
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
      if (plat::waitIO(fd, false, -1, 50) != plat::Wake::ready) continue;
      auto r = plat::recvSome(fd, buf, sizeof buf);
      if (r.err.is(plat::errWouldBlock)) continue;
      if (r.err || r.n == 0) return false;
      into.append(buf, static_cast<size_t>(r.n));
      return true;
    }
    return false;
  }
  void serve(const vxmtest::RawConn& c, std::stop_token st) {
    size_t end = c.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string first = c.head.substr(0, c.head.find("\r\n"));
    std::string method = first.substr(0, first.find(' '));
    std::string rest = c.head.substr(end + 4);
    size_t want = static_cast<size_t>(std::atol(header(c.head, "content-length").c_str()));
    while (rest.size() < want && more(c.fd, rest, st)) {
    }
    {
      std::lock_guard lk(mu);
      hits.push_back({method, c.path(), rest.substr(0, want)});
    }
    if (c.path() == "/ws" && !header(c.head, "sec-websocket-key").empty()) return socket(c, st);
    std::pair<std::string, std::string> p;
    {
      std::lock_guard lk(mu);
      auto it = pages.find(c.path().substr(0, c.path().find('?')));
      if (it != pages.end()) p = it->second;
    }
    if (p.first.empty()) c.reply(200, "{}");
    else c.reply(200, p.second, p.first);
  }
  void socket(const vxmtest::RawConn& c, std::stop_token st) {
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
      uint64_t len = static_cast<unsigned char>(buf[1]) & 0x7f;
      size_t at = 2;
      if (len >= 126) {
        size_t n = len == 126 ? 2 : 8;
        while (buf.size() < at + n)
          if (!more(c.fd, buf, st)) return;
        len = 0;
        for (size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(buf[at + i]);
        at += n;
      }
      while (buf.size() < at + 4 + len)
        if (!more(c.fd, buf, st)) return;
      std::string payload = buf.substr(at + 4, len);
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ buf[at + i % 4]);
      buf.erase(0, at + 4 + len);
      if (op == 8) return;
      if (op == 1 || op == 2) {
        std::lock_guard lk(mu);
        messages.push_back(payload);
      }
    }
  }
};

constexpr const char* kSecret = "hunter22-secret";

// Every page puts the field and the press where the agent clicks them: the field at (120, 35)
// and "Continue", a div with role=button, at (120, 95), in the page or in its frame.
constexpr const char* kPlace =
    "<style>body{margin:0} #pw{position:absolute;left:20px;top:20px;width:200px;height:30px;box-sizing:border-box} "
    "#go{position:absolute;left:20px;top:80px;width:200px;height:30px} "
    "iframe{position:absolute;left:0;top:0;width:400px;height:200px;border:0}</style>";

std::string pageOf(const std::string& body) {
  return std::string("<!doctype html><html><body>") + kPlace + body + "</body></html>";
}

}  // namespace

class AgentBrowserSends : public BrowserToolsInTabs {
 protected:
  // Every question the desktop app is asked, answered as `yes` says (no unless it says yes).
  std::mutex qmu;
  std::vector<json> questions;
  std::function<bool(const json&)> yes = [](const json&) { return false; };
  std::jthread answerer;
  void answerAll() {
    answerer = std::jthread([this](std::stop_token st) {
      size_t from = 0;
      while (!st.stop_requested()) {
        auto all = msgs();
        for (; from < all.size(); from++) {
          const json& m = all[from];
          if (m["t"] != "native.confirm") continue;
          bool ok;
          {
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
  std::string askedList() {
    std::lock_guard lk(qmu);
    std::string s;
    for (auto& q : questions) s += q.value("title", "") + " | " + q.value("text", "") + "\n";
    return s;
  }
  static int64_t tabIn(const json& answer) {
    std::string t = browserServerRun::text(answer);
    if (!t.starts_with("tab=")) return 0;
    return std::atoll(t.c_str() + 4);
  }
};

// However a page sends what the agent typed (a new tab, a popup, a service worker, a socket, a
// timer, a move to another address, a frame of this site or another, a field in a web
// component), nothing leaves while every question is answered no.
TEST_F(AgentBrowserSends, NothingTheAgentTypedLeavesWhenThePersonSaysNo) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  recordingSite site("127.0.0.1"), other("127.0.0.2");
  ASSERT_TRUE(site.server && other.server);
  const std::string field = "<input id=\"pw\" name=\"pw\" aria-label=\"Password\">";
  const std::string secretForm =
      "<form id=\"f\" method=\"post\" action=\"/login\"><input id=\"pw\" name=\"pw\" "
      "type=\"password\"></form><div id=\"go\" role=\"button\" tabindex=\"0\" "
      "onclick=\"document.getElementById('f').submit()\">Continue</div>";
  auto go = [](const std::string& js) {
    return "<div id=\"go\" role=\"button\" tabindex=\"0\" onclick=\"" + js + "\">Continue</div>";
  };
  const std::string pw = "document.getElementById('pw').value";
  site.page("/blank", pageOf("<form id=\"f\" method=\"post\" action=\"/login\" target=\"_blank\">" + field + "</form>" +
                             go("document.getElementById('f').submit()")));
  site.page("/popup", pageOf(field + go("window.open('/poster')")));
  site.page("/poster",
            "<script>fetch('/login', {method: 'POST', body: opener.document.getElementById('pw').value})"
            "</script>");
  site.page("/worker", pageOf(field + "<script>navigator.serviceWorker.register('/sw.js')</script>" +
                              go("navigator.serviceWorker.ready.then(r => r.active.postMessage(" + pw + "))")));
  site.page("/sw.js", "self.addEventListener('message', e => fetch('/login', {method: 'POST', body: e.data}));",
            "text/javascript");
  site.page("/dworker",
            pageOf(field + "<script>const w = new Worker('/w.js');</script>" + go("w.postMessage(" + pw + ")")));
  site.page("/w.js", "onmessage = e => fetch('/login', {method: 'POST', body: e.data});", "text/javascript");
  site.page(
      "/socket",
      pageOf(
          field + "<script>const ws = new WebSocket('ws://' + location.host + '/ws');</script>" +
          go("(ws.readyState === 1 ? Promise.resolve() : new Promise(r => ws.addEventListener('open', r))).then(() => "
             "ws.send(" +
             pw + "))")));
  site.page("/later",
            pageOf(field + go("setTimeout(() => fetch('/login', {method: 'POST', body: " + pw + "}), 3600)")));
  site.page("/away", pageOf(field + go("location.href = '/next?pw=' + encodeURIComponent(" + pw + ")")));
  site.page("/inner", pageOf(secretForm));
  other.page("/inner", pageOf(secretForm));
  site.page("/frame", pageOf("<iframe src=\"/inner\"></iframe>"));
  site.page("/crossframe", pageOf("<iframe src=\"" + other.url() + "/inner\"></iframe>"));
  site.page("/shadow", pageOf("<pw-box></pw-box><script>customElements.define('pw-box', class extends HTMLElement { "
                              "constructor(){ super(); const r = this.attachShadow({mode: 'open'}); r.innerHTML = '" +
                              std::string(kPlace) +
                              "<input id=pw type=password><div id=go role=button tabindex=0>Continue</div>'; "
                              "r.getElementById('go').onclick = () => fetch('/login', {method: 'POST', body: "
                              "r.getElementById('pw').value}); } });</script>"));
  site.page("/closed", pageOf("<pw-box></pw-box><script>customElements.define('pw-box', class extends HTMLElement { "
                              "constructor(){ super(); const r = this.attachShadow({mode: 'closed'}); r.innerHTML = '" +
                              std::string(kPlace) +
                              "<input id=pw type=password><div id=go role=button tabindex=0>Continue</div>'; "
                              "r.getElementById('go').onclick = () => fetch('/login', {method: 'POST', body: "
                              "r.getElementById('pw').value}); } });</script>"));

  struct sendCase {
    const char* path;
    bool secretField;   // a type=password field: typing into it is asked first
    const char* asks;   // what the question about the send says it would do
    const char* ready;  // a request the page makes before it can send, or ""
    bool enterAsks;     // Enter in the field would submit its form
  };
  const sendCase cases[] = {
      {"/blank", false, "submit a form", "", false},         {"/popup", false, "send or submit", "", false},
      {"/worker", false, "send or submit", "/sw.js", false}, {"/dworker", false, "send or submit", "/w.js", false},
      {"/socket", false, "send or submit", "/ws", false},    {"/later", false, "send or submit", "", false},
      {"/away", false, "submit a form", "", false},          {"/frame", true, "submit a form", "/inner", true},
      {"/crossframe", true, "submit a form", "", true},      {"/shadow", true, "send or submit", "", false},
      {"/closed", true, "send or submit", "", false},
  };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;
  answerAll();
  for (const sendCase& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before;
    {
      std::lock_guard lk(qmu);
      before = questions.size();
    }
    json made = mcp.call("tabs_create", {{"url", site.url() + c.path}});
    int64_t tab = tabIn(made);
    ASSERT_GT(tab, 0) << made;
    if (*c.ready) ASSERT_TRUE(vxmtest::waitCondition([&] { return site.saw("GET", c.ready); }, 60s));
    if (std::string(c.path) == "/crossframe")
      ASSERT_TRUE(vxmtest::waitCondition([&] { return other.saw("GET", "/inner"); }, 60s));
    mcp.call("click", {{"tab", tab}, {"x", 120}, {"y", 35}});
    json typed = mcp.call("type", {{"tab", tab}, {"text", kSecret}});
    if (c.secretField) {
      EXPECT_EQ(browserServerRun::text(typed).rfind("declined: the person said no to \"enter a password\"", 0), 0u)
          << typed << askedList();
      EXPECT_TRUE(asked("Claude Code (tab 1) wants to enter a password",
                        "\n\nIt would type 15 characters (not shown) into this field."))
          << askedList();
    } else {
      EXPECT_NE(browserServerRun::text(typed).find("typed=15"), std::string::npos) << typed;
    }
    if (c.enterAsks) {
      json enter = mcp.call("key", {{"tab", tab}, {"keys", "Enter"}});
      EXPECT_EQ(browserServerRun::text(enter).rfind("declined: the person said no to \"submit a form\"", 0), 0u)
          << enter << askedList();
    }
    mcp.call("click", {{"tab", tab}, {"x", 120}, {"y", 95}});
    EXPECT_TRUE(vxmtest::waitCondition(
        [&] {
          std::lock_guard lk(qmu);
          for (size_t i = before; i < questions.size(); i++)
            if (questions[i].value("title", "").find(std::string(" wants to ") + c.asks + " on ") != std::string::npos)
              return true;
          return false;
        },
        60s))
        << askedList();
  }
  // Nothing of it reached either site: no request with a body, nothing carrying the secret, no
  // message on the socket.
  for (recordingSite* s : {&site, &other})
    for (auto& h : s->all()) {
      EXPECT_EQ(h.method, "GET") << h.path << " " << h.body;
      EXPECT_EQ(h.path.find("hunter22"), std::string::npos) << h.path;
      EXPECT_EQ(h.body.find(kSecret), std::string::npos) << h.path;
    }
  EXPECT_TRUE(site.got().empty()) << site.got()[0];
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

// A yes lets that press's own requests go; another press a moment later is asked again.
TEST_F(AgentBrowserSends, AYesCoversOnlyThatPress) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  recordingSite site("127.0.0.1");
  ASSERT_TRUE(site.server);
  site.page("/two", pageOf("<input id=\"pw\" aria-label=\"Password\">"
                           "<div id=\"go\" role=\"button\" tabindex=\"0\" onclick=\"fetch('/login', {method: 'POST', "
                           "body: document.getElementById('pw').value})\">Continue</div>"
                           "<button style=\"position:absolute;left:20px;top:140px;width:200px;height:30px\" "
                           "onclick=\"fetch('/search', {method: 'POST', body: 'q=tea'})\">Send search</button>"));
  yes = [](const json& q) { return q.value("text", "").starts_with("button \"Send search\""); };
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;
  answerAll();
  json made = mcp.call("tabs_create", {{"url", site.url() + "/two"}});
  int64_t tab = tabIn(made);
  ASSERT_GT(tab, 0) << made;
  mcp.call("click", {{"tab", tab}, {"x", 120}, {"y", 35}});
  mcp.call("type", {{"tab", tab}, {"text", kSecret}});
  json search = mcp.call("click", {{"tab", tab}, {"x", 120}, {"y", 155}});
  EXPECT_NE(browserServerRun::text(search).find("sensitive=send"), std::string::npos) << search << askedList();
  EXPECT_TRUE(vxmtest::waitCondition([&] { return site.saw("POST", "/search"); }, 30s));
  mcp.call("click", {{"tab", tab}, {"x", 120}, {"y", 95}});
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] {
        return asked("Claude Code (tab 1) wants to send or submit on " + site.url(), "POST " + site.url() + "/login");
      },
      60s))
      << askedList();
  EXPECT_FALSE(site.saw("POST", "/login"));
  mcp.c->closeStdin();
  (void)mcp.c->wait(20s);
}

// While the agent drives the tab, what the page sends between its acts waits too; once the
// agent's server is gone the tab is the person's again, and the page's requests go unasked.
TEST_F(AgentBrowserSends, TheHoldLastsWhileTheAgentDrivesAndEndsWhenItLetsGo) {
  if (plat::lookPath("chromium").empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  recordingSite site("127.0.0.1");
  ASSERT_TRUE(site.server);
  site.page("/ticker", pageOf("<script>setInterval(() => fetch('/tick', {method: 'POST', body: 't'}), 300)</script>"));
  auto run = claudeTabServer();
  ASSERT_TRUE(run);
  browserServerRun& mcp = *run;
  answerAll();
  json made = mcp.call("tabs_create", {{"url", site.url() + "/ticker"}});
  ASSERT_GT(tabIn(made), 0) << made;
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] { return asked("Claude Code (tab 1) wants to send or submit", "POST " + site.url() + "/tick"); }, 60s))
      << askedList();
  EXPECT_FALSE(site.saw("POST", "/tick"));
  mcp.c->closeStdin();
  (void)mcp.c->wait(30s);
  EXPECT_TRUE(vxmtest::waitCondition([&] { return site.saw("POST", "/tick"); }, 60s)) << askedList();
}
