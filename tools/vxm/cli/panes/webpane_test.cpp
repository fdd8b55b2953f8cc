// The browser tools against a pane host written here from the pane's op table: the link's
// framing and ids, the texts the agent reads, the tab choice, the keys and the screenshot
// scale, and the site and sensitive-action questions.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "webpane.h"
#include "webworld_test.h"

namespace vxm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A pane host: each request line, on any of its connections, goes to `answer`, whose lines
// (already framed, without their line feeds) are written back; none is written for an empty
// list, "<close>" ends the connection and a line ending in "<cut>" goes without its line feed.
// Every request is kept.
class paneHost {
 public:
  using answerFn = std::function<std::vector<std::string>(const json& req)>;
  // The thread starts in the constructor's body, when the mutexes and lists declared after thread_
  // already exist; started from the initializer list it could use them before they are built. The
  // socket is opened first, so a test may dial as soon as the host is made.
  paneHost(std::string path, answerFn fn) : path_(std::move(path)), fn_(std::move(fn)) {
    auto l = plat::unixListen(path_);
    if (l) listen_ = std::move(*l);
    thread_ = std::thread([this] { accept(); });
  }
  // The order matters. Shutting the listener down ends accept(), and its join means no connection
  // can be added afterwards, so serving_ can be walked without the lock. Then each connection is
  // shut down, which ends the blocked reads in serve(). The lock is given back before the joins
  // because a serving thread may still want mu_ to record a request.
  ~paneHost() {
    plat::shutdownBoth(listen_.get());
    thread_.join();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) plat::shutdownBoth(c->get());
    }
    for (auto& t : serving_) t.join();
  }
  // Returns a copy made under the lock, as the serving threads append to the list. A test can keep
  // the result and its references to it while more requests arrive.
  std::vector<json> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // The requests for one op in the order they were recorded, again as copies, so back() is the
  // latest one at the time of the call.
  std::vector<json> ops(const std::string& op) {
    std::vector<json> out;
    for (auto& r : got())
      if (r["op"] == op) out.push_back(r);
    return out;
  }
  // Forgets the recorded requests and nothing else: connections stay up, the client goes on
  // counting its ids, and the pane's state is kept. Tests call it so that the counts that follow
  // belong to one step.
  void clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }
  // Frames an answer to `req`. The id is written last and replaces one given in `members`; to
  // forge an answer with another id, pass a made-up request such as {"id": 999}.
  static std::string ok(const json& req, json members = json::object()) {
    members["id"] = req["id"];
    return members.dump();
  }

 private:
  void accept() {
    for (;;) {
      auto c = plat::unixAccept(listen_.get());
      if (!c) return;
      // Shared between the list and the serving thread, so the descriptor stays open until both
      // let go. The destructor therefore shuts down this very connection and not a later one that
      // was given the same number.
      auto fd = std::make_shared<plat::Fd>(std::move(*c));
      std::lock_guard lk(mu_);
      conns_.push_back(fd);
      serving_.emplace_back([this, fd] { serve(fd->get()); });
    }
  }
  // One thread runs this for each connection. A read may hold part of a request or several, so
  // bytes gather in `buf` and each whole line is taken off the front; an unfinished line waits for
  // the next read.
  void serve(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = plat::recvSome(fd, chunk, sizeof chunk);
      if (n.n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n.n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        json req = json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        std::vector<std::string> lines;
        {
          // Recorded before the answer is made or sent, so a test whose call has returned finds
          // the request in got().
          std::lock_guard lk(mu_);
          got_.push_back(req);
        }
        {
          // Connections are answered one at a time, since an answer may change state shared by
          // them, as opening a tab does. This is a lock apart from mu_, so an answering function
          // can call got() without blocking on itself.
          std::lock_guard lk(answerMu_);
          lines = fn_(req);
        }
        for (const std::string& line : lines) {
          // The lines before this one have been sent by now. The connection is shut down but not
          // closed here, because conns_ still holds the descriptor.
          if (line == "<close>") {
            plat::shutdownBoth(fd);
            return;
          }
          std::string out = line;
          // The marker is five characters long: {"id":5,"url":<cut> goes out as {"id":5,"url": and
          // the client is left holding a line that has not ended.
          if (out.ends_with("<cut>")) out.resize(out.size() - 5);
          else out += "\n";
          // A send may take just part of the line, as with an answer of several megabytes, so what
          // is left is offered again until it is gone or a send fails.
          for (std::string_view left = out; !left.empty();) {
            auto n = plat::sendSome(fd, left.data(), left.size());
            if (n.n <= 0) break;
            left.remove_prefix(static_cast<size_t>(n.n));
          }
        }
      }
    }
  }

  std::string path_;
  answerFn fn_;
  plat::Fd listen_;
  std::thread thread_;
  std::mutex mu_, answerMu_;
  std::vector<std::shared_ptr<plat::Fd>> conns_;
  std::vector<std::thread> serving_;
  std::vector<json> got_;
};

// A pane with tabs and pages whose answers the test sets.
struct fakePane {
  json tabs = json::array();
  // The address each tab shows now, by tab id. It is kept apart from `tabs`: nav changes the
  // address here, while the url in the tab list stays as it was set.
  std::map<int64_t, std::string> url;
  // What the page reports about the element found by ref or by coordinates. Tests add "sensitive",
  // "disabled" or "covered" to it to bring out the matching rule in the click tool.
  json point = {{"role", "button"}, {"name", "Go"}, {"x", 10}, {"y", 20}};
  json focused = {{"role", "textbox"}, {"name", "Note"}, {"secret", ""}};
  std::string enterKind;
  bool confirmYes = false;
  bool asks = false;  // says at hello that it asks before sensitive actions itself
  std::string lentOrigin;
  // Picture pixels per page pixel, so a point in the picture is divided by it: 100 in the picture
  // is 100 / 0.5 = 200 on the page.
  json shotScale = 0.5;
  bool shotSilent = false;
  // Counted up before use, so the first tab opened is 41, clear of the small ids the tests give
  // their own tabs.
  int64_t opened = 40;

  // Plays both the pane and the page in it. It reads the fields at the moment of each request, so
  // a test can change them between two tool calls and the next one sees the new values.
  std::vector<std::string> answer(const json& req) {
    std::string op = req["op"];
    // Read at each greeting, so changing `asks` affects links dialled afterwards and not an agent
    // that has already been greeted.
    if (op == "hello" && asks) return {paneHost::ok(req, {{"asks", true}})};
    if (op == "hello" || op == "drive" || op == "close" || op == "text" || op == "key" || op == "click")
      return {paneHost::ok(req)};
    if (op == "tabs") return {paneHost::ok(req, {{"tabs", tabs}})};
    if (op == "state") {
      // Looking up a tab that is not in the map adds it with an empty address; a test that relies
      // on the address must set it first.
      int64_t t = req["tab"];
      return {paneHost::ok(req, {{"url", url[t]}, {"title", "Shop"}, {"loading", false}})};
    }
    if (op == "nav") {
      url[req["tab"].get<int64_t>()] = req["url"];
      return {paneHost::ok(req)};
    }
    if (op == "open") {
      // The new tab goes into both the map and the list, so state requests and the next tab
      // listing agree about it.
      int64_t t = ++opened;
      url[t] = req["url"];
      tabs.push_back({{"tab", t}, {"term", req["term"]}, {"url", req["url"]}, {"title", ""}});
      return {paneHost::ok(req, {{"tab", t}})};
    }
    if (op == "point") return {paneHost::ok(req, {{"shown", false}})};
    if (op == "lent") return {paneHost::ok(req, {{"origin", lentOrigin}})};
    if (op == "confirm") return {paneHost::ok(req, {{"ok", confirmYes}})};
    if (op == "shot") {
      // No line at all, not an error: the client has to run into its own time limit.
      if (shotSilent) return {};
      return {paneHost::ok(req, {{"jpeg_b64", "/9j/AA"}, {"width", 400}, {"height", 300}, {"scale", shotScale}})};
    }
    // The page side is chosen by how the script begins, so the arguments after the name do not
    // matter here; tests check them in the recorded requests. A script that matches none of the
    // beginnings, such as highlight or the wait for text, gets null.
    if (op == "eval") {
      std::string js = req["js"];
      json v;
      if (js == "return document.readyState;") v = "complete";
      else if (js.starts_with("return __vxmAgent.point(") || js.starts_with("return __vxmAgent.at(")) v = point;
      else if (js.starts_with("return __vxmAgent.focus")) v = focused;
      else if (js.starts_with("return __vxmAgent.describe(")) v = focused;
      else if (js.starts_with("return __vxmAgent.sensitiveEnter()")) v = enterKind;
      else if (js.starts_with("return __vxmAgent.setValue(")) v = {{"set", "x"}};
      else if (js.starts_with("return __vxmAgent.read(")) v = {{"tree", "button \"Buy now\" [e1]"}};
      else v = nullptr;
      // The page's value travels as JSON text inside a string member, so it is encoded twice; a
      // null value arrives as the four letters null.
      return {paneHost::ok(req, {{"json", v.dump()}})};
    }
    // An op this pane does not know is an error the client can read, so a new op in the client
    // shows up in a test instead of hanging until a limit.
    return {paneHost::ok(req, {{"error", "no op " + op}})};
  }
};

// Joins the parts: a tool run by the agent becomes requests on its link, the host reads them from
// the socket and the fake pane answers them. A test sets `pane`, starts the host, makes an agent,
// runs tools and then looks at both the result and the requests that reached the host.
class WebPane : public ::testing::Test {
 protected:
  // The socket's path is built after the world is entered because it lies under the test
  // environment's root. A failure here stops the test before its body runs.
  void SetUp() override {
    ASSERT_EQ(world.enter(), "");
    sock = env->root() + "/web-pane.sock";
  }
  void TearDown() override { world.leave(); }
  // Takes effect for agents made after the call, since an agent reads the setting when it is
  // created; that is why the tests follow it with a new agent().
  void neverAsk() { ::setenv("VEXMOOR_NOASK", "1", 1); }
  void start(std::function<std::vector<std::string>(const json&)> fn) {
    host = std::make_unique<paneHost>(sock, std::move(fn));
  }
  void startPane() {
    start([this](const json& r) { return pane.answer(r); });
  }
  // Each call dials a link of its own and makes a fresh agent, which reads the allow file and
  // never-ask again. A helper that returns a value cannot use ASSERT, so a failed dial gives null
  // and the caller asserts on it. `term` picks whose tabs the agent sees.
  std::shared_ptr<browserWeb> agent(const std::string& term = "1") {
    auto link = wpDial(sock);
    EXPECT_TRUE(link) << (link ? "" : link.error().text());
    if (!link) return nullptr;
    return newWebAgent(*link, "Claude Code (tab 1)", term);
  }
  // The pane with one tab of the agent's terminal showing `url`, and an agent on it.
  std::shared_ptr<browserWeb> oneTab(const std::string& url) {
    // The braces are nested so that this is an array holding one object. With one level fewer, the
    // pairs themselves would become the array's elements.
    pane.tabs = json::array({{{"tab", 1}, {"term", 1}, {"url", url}, {"title", "Shop"}}});
    pane.url = {{1, url}};
    startPane();
    return agent();
  }
  // A success is turned into text too, so a test that expects an error fails with the answer it
  // got instead of reading an error that is not there.
  std::string err(const base::Result<json>& r) { return r ? "(no error: " + r->dump() + ")" : r.error().text(); }

  webWorld world;
  // A reference, so it follows whatever environment the world holds, including one that is put
  // there after this fixture is built.
  std::unique_ptr<vxmtest::TestEnv>& env = world.env;
  std::string sock;
  fakePane pane;
  // Declared last so that it is destroyed first: its destructor joins the threads that read
  // `pane`, which must still exist then.
  std::unique_ptr<paneHost> host;
};

// The ids run hello 1, tabs 2, state 3, drive 4, close 5. The tabs answer comes after four lines
// to be passed over: no JSON, an array, an id that is text, and the id 999, which nobody asked
// for. Drive gets no line here, and its answer turns up just ahead of the one for close.
TEST_F(WebPane, AnswersAreMatchedByIdAndTheRestIsSkipped) {
  start([](const json& r) -> std::vector<std::string> {
    std::string op = r["op"];
    if (op == "hello") return {paneHost::ok(r)};
    if (op == "tabs")
      return {"not json", "[1,2]", R"({"id":"1"})", paneHost::ok(json{{"id", 999}}, {{"tabs", 1}}),
              paneHost::ok(r, {{"tabs", json::array()}, {"error", ""}})};
    if (op == "state") return {paneHost::ok(r, {{"error", "the tab is gone"}})};
    // The late answer to the request that ran out of time, then half a line and the end.
    if (op == "close") return {R"({"id":4})", R"({"id":)" + r["id"].dump() + ",\"url\":<cut>", "<close>"};
    return {};
  });
  auto link = wpDial(sock);
  ASSERT_TRUE(link) << link.error().text();
  auto t = (*link)->call("tabs", nullptr, 20s);
  ASSERT_TRUE(t) << t.error().text();
  // The id is gone from what the caller gets, and an empty "error" stays as a plain member: it
  // does not make the call fail.
  EXPECT_EQ(*t, (json{{"tabs", json::array()}, {"error", ""}}));
  EXPECT_EQ(err((*link)->call("state", {{"tab", 1}}, 20s)), "the tab is gone");
  // A request that runs out of time leaves the link usable: its late answer is skipped.
  EXPECT_EQ(err((*link)->call("drive", {{"tab", 1}}, 200ms)), "the browser pane did not answer drive in 200ms");
  // The half line carries the right id but never ends, so it does not count as an answer, and the
  // end of the connection decides the outcome.
  EXPECT_EQ(err((*link)->call("close", {{"tab", 1}}, 20s)), "Vexmoor Desktop's browser pane went away");
  EXPECT_EQ(err((*link)->call("tabs", nullptr, 20s)), "Vexmoor Desktop's browser pane went away");

  auto ids = host->got();
  ASSERT_EQ(ids.size(), 5u);
  // Five requests for six calls: the one made after the connection ended did not reach the host.
  // Ids start at 1 and go up by one, also after a timeout.
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i]["id"], i + 1) << ids[i];
  EXPECT_EQ(ids[0], (json{{"id", 1}, {"op", "hello"}}));
  // The parameters stand beside id and op in one flat object; null parameters, as in the greeting,
  // add nothing.
  EXPECT_EQ(ids[2], (json{{"id", 3}, {"op", "state"}, {"tab", 1}}));

  EXPECT_FALSE(wpDial(env->root() + "/nobody.sock"));
}

TEST_F(WebPane, ALongAnswerLineComesWhole) {
  // 5 << 20 is 5,242,880 characters, far more than one read or send is likely to carry, so the
  // client has to put the line together from many pieces.
  std::string big(5 << 20, 'A');
  start([&](const json& r) -> std::vector<std::string> {
    if (r["op"] == "hello") return {paneHost::ok(r)};
    return {paneHost::ok(r, {{"jpeg_b64", big}})};
  });
  auto link = wpDial(sock);
  ASSERT_TRUE(link);
  auto a = (*link)->call("shot", {{"tab", 1}}, 60s);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)["jpeg_b64"].get<std::string>().size(), big.size());
}

// Tabs 3 and 5 belong to terminal 1 and tab 4 to terminal 2. The agent of terminal 1 has two tabs,
// so it must name one, and a tab of another terminal is refused in the same words as one that does
// not exist.
TEST_F(WebPane, TheTabIsChosenFromTheAgentsOwnTabs) {
  pane.tabs = json::parse(R"([{"tab":3,"term":1,"url":"http://127.0.0.1/a","title":"A"},
                              {"tab":4,"term":2,"url":"http://127.0.0.1/b","title":"B"},
                              {"tab":5,"term":1,"url":"http://127.0.0.1/c","title":"C"}])");
  pane.url = {{3, "http://127.0.0.1/a"}, {4, "http://127.0.0.1/b"}, {5, "http://127.0.0.1/c"}};
  startPane();
  auto w = agent("1");
  ASSERT_TRUE(w);
  auto ctx = w->run("tabs_context", json::object());
  ASSERT_TRUE(ctx) << err(ctx);
  EXPECT_EQ((*ctx)["tabs"].size(), 2u);
  EXPECT_EQ((*ctx)["tabs"][1], (json{{"tab", 5}, {"url", "http://127.0.0.1/c"}, {"title", "C"}}));

  EXPECT_EQ(err(w->run("read_page", json::object())), "which tab? give tab= (tabs_context lists them)");
  EXPECT_EQ(err(w->run("read_page", {{"tab", 9}})), "tab 9 is not one of your browser tabs (tabs_context lists them)");
  EXPECT_EQ(err(w->run("read_page", {{"tab", 4}})), "tab 4 is not one of your browser tabs (tabs_context lists them)");
  // Text and fractions are taken too, and 3.7 is cut to 3. The calls also make tab 3 the one named
  // last, which the highlight step below depends on.
  for (json tab : {json("3"), json(3.7), json(3)}) {
    auto r = w->run("read_page", {{"tab", tab}});
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ((*r)["tab"], 3);
    EXPECT_EQ((*r)["url"], "http://127.0.0.1/a");
  }
  // highlight falls back to the tab named last.
  auto h = w->run("highlight", {{"text", std::string(81, 'x')}});
  ASSERT_FALSE(h) << "the fake page answers highlight with null";
  EXPECT_EQ(err(h), "the page gave no answer");
  auto evals = host->ops("eval");
  // 81 characters are over the limit of 80, so 79 of them and the ellipsis go to the page. The
  // first argument is the ref, which was not given.
  EXPECT_EQ(evals.back()["js"], "return __vxmAgent.highlight(\"\", \"" + std::string(79, 'x') + "\u2026\");");
  EXPECT_EQ(evals.back()["tab"], 3);
  EXPECT_EQ(err(w->run("nope", json::object())), "unknown tool nope");

  // Terminal "0" stands for no single terminal: this agent sees the tabs of both.
  auto all = agent("0");
  ASSERT_TRUE(all);
  auto every = all->run("tabs_context", json::object());
  ASSERT_TRUE(every);
  EXPECT_EQ((*every)["tabs"].size(), 3u);

  pane.tabs = json::array();
  // Tab 3 was named last, yet it is not used: the list is fetched again and is empty now.
  EXPECT_EQ(err(w->run("find", {{"query", "x"}})),
            "no browser tab yet: tabs_create opens one in the pane beside your terminal");
  auto none = w->run("tabs_context", json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (json{{"tabs", nullptr}}));
}

// Named keys are read without regard to case, but an error repeats the spec as it was written.
// Keys that type nothing have an empty text, and F-keys run from F1 to F12 with no leading zero.
TEST_F(WebPane, KeySpecs) {
  struct kase {
    const char* spec;
    const char* key;
    const char* text;
    int mods;
    const char* err;
  };
  // The modifiers are bits that add up: ctrl is 2 and shift 8, so ctrl+Shift+a gives 10, and cmd
  // with option gives 5. Shift does not turn the letter into a capital here. A row with an error
  // leaves key and text null, so the loop must not compare them.
  const kase cases[] = {
      {"ctrl+Shift+a", "a", "a", 10, nullptr},
      {"Space", " ", " ", 0, nullptr},
      {"F5", "F5", "", 0, nullptr},
      {"f5", "F5", "", 0, nullptr},
      {"f12", "F12", "", 0, nullptr},
      {"RETURN", "Enter", "", 0, nullptr},
      {"cmd+option+left", "ArrowLeft", "", 5, nullptr},
      {"\u00e9", "\u00e9", "\u00e9", 0, nullptr},
      {"f13", nullptr, nullptr, 0, "unknown key f13"},
      {"f0", nullptr, nullptr, 0, "unknown key f0"},
      {"F05", nullptr, nullptr, 0, "unknown key F05"},
      {"hyper+a", nullptr, nullptr, 0, "unknown modifier hyper"},
      {"ctrl+", nullptr, nullptr, 0, "unknown key "},
      {"ab", nullptr, nullptr, 0, "unknown key ab"},
  };
  for (const kase& c : cases) {
    auto k = webParseKey(c.spec);
    if (c.err) {
      ASSERT_FALSE(k) << c.spec;
      EXPECT_EQ(k.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(k) << c.spec << ": " << k.error().text();
    EXPECT_EQ(k->key, c.key) << c.spec;
    EXPECT_EQ(k->text, c.text) << c.spec;
    EXPECT_EQ(k->mods, c.mods) << c.spec;
  }
}

TEST_F(WebPane, TheKeyToolPressesEachSpecAndStopsAtABadOne) {
  auto w = oneTab("http://127.0.0.1:9/");
  ASSERT_TRUE(w);
  EXPECT_EQ(err(w->run("key", json::object())), "key needs keys=, e.g. keys=Enter or keys=\"ctrl+a Backspace\"");
  auto k = w->run("key", {{"keys", "ctrl+a  Backspace"}});
  ASSERT_TRUE(k) << err(k);
  // Two spaces between the specs count as one separator, and the answer joins them with a single
  // space.
  EXPECT_EQ((*k)["pressed"], "ctrl+a Backspace");
  EXPECT_FALSE(k->contains("url"));
  auto keys = host->ops("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0],
            (json{{"id", keys[0]["id"]}, {"op", "key"}, {"tab", 1}, {"key", "a"}, {"text", "a"}, {"mods", 2}}));
  EXPECT_EQ(keys[1]["key"], "Backspace");
  host->clear();
  // "key" is accepted in place of "keys". Specs are read as they are reached: a is pressed,
  // hyper+b fails and c is not tried.
  EXPECT_EQ(err(w->run("key", {{"key", "a hyper+b c"}})), "unknown modifier hyper");
  EXPECT_EQ(host->ops("key").size(), 1u) << "the keys before a bad spec stay pressed";
}

TEST_F(WebPane, ScreenshotPixelsBecomePagePixels) {
  auto w = oneTab("http://127.0.0.1:9/");
  ASSERT_TRUE(w);
  // No screenshot has been taken yet, so the numbers are taken as page pixels and pass unchanged.
  auto c = w->run("click", {{"x", 100}, {"y", 50}});
  ASSERT_TRUE(c) << err(c);
  auto clicks = host->ops("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["x"], 100);
  EXPECT_EQ(clicks[0]["y"], 50);

  auto s = w->run("screenshot", json::object());
  ASSERT_TRUE(s) << err(s);
  // The scale stays out of the answer; the agent is told to use picture pixels and the tool
  // converts them.
  EXPECT_EQ(*s, (json{{"tab", 1},
                      {"jpeg_b64", "/9j/AA"},
                      {"width", 400},
                      {"height", 300},
                      {"note", "x,y for click and scroll are in this picture's pixels"}}));
  auto shot = host->ops("shot");
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_EQ(shot[0]["max_width"], 800);
  EXPECT_EQ(shot[0]["quality"], 55);
  host->clear();
  // The screenshot's scale of 0.5 now applies: x 100 becomes 200 and y 50 becomes 100. Numbers may
  // come as text, and 2.9 clicks are cut to 2.
  c = w->run("click", {{"x", "100"}, {"y", 50}, {"clicks", 2.9}});
  ASSERT_TRUE(c) << err(c);
  EXPECT_EQ(*c, (json{{"tab", 1}, {"clicked", "button \"Go\""}}));
  clicks = host->ops("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["x"], 200);
  EXPECT_EQ(clicks[0]["y"], 100);
  EXPECT_EQ(clicks[0]["button"], "left");
  EXPECT_EQ(clicks[0]["clicks"], 2);
  bool at = false;
  // The page must be asked about the same converted point that is clicked; otherwise the
  // sensitive-action check would look at a different element.
  for (auto& e : host->ops("eval")) at = at || e["js"] == "return __vxmAgent.at(200,100);";
  EXPECT_TRUE(at);

  // Scroll's default point is the page point (640, 400) whatever the scale; dx and dy are page pixels.
  host->clear();
  (void)w->run("scroll", json::object());
  auto ev = host->ops("eval");
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(ev.back()["js"].get<std::string>().ends_with(")(640,400,0,600);")) << ev.back()["js"];

  EXPECT_EQ(err(w->run("click", json::object())), "click needs ref= or x= y=");
  pane.point["disabled"] = true;
  EXPECT_EQ(err(w->run("click", {{"ref", "e1"}})), "button \"Go\" is disabled");
  pane.point["covered"] = "a cookie banner";
  auto byXY = w->run("click", {{"x", 1}, {"y", 1}});
  ASSERT_TRUE(byXY) << "the disabled test belongs to the ref path";
  EXPECT_EQ((*byXY)["note"], "something else was on top of it: a cookie banner");
}

// This takes twenty real seconds. The greeting at the end shows that a request without an answer
// leaves the link usable.
TEST_F(WebPane, AScreenshotThePaneNeverAnswersRunsOutAfterTwentySeconds) {
  pane.shotSilent = true;
  auto w = oneTab("http://127.0.0.1:9/");
  ASSERT_TRUE(w);
  EXPECT_EQ(err(w->run("screenshot", json::object())), "the browser pane did not answer shot in 20s");
  EXPECT_FALSE(host->ops("drive").empty()) << "who drives is shown even when the picture fails";
  EXPECT_TRUE(w->hello(5s));
}

TEST_F(WebPane, NumbersFromTextAreFiniteDecimalsOnly) {
  struct kase {
    json v;
    // The default is 7, a value none of the accepted cases produces, so a rejected reading cannot
    // be mistaken for an accepted one. 1e999 is a well-formed decimal but too large to be finite.
    double want;
  };
  const kase cases[] = {
      {json("12.5"), 12.5}, {json("-3"), -3},      {json("1e3"), 1000},   {json("+4"), 4},
      {json("NaN"), 7},     {json("inf"), 7},      {json("Infinity"), 7}, {json("0x10"), 7},
      {json(" 5"), 7},      {json("1e999"), 7},    {json(""), 7},         {json(true), 7},
      {json(nullptr), 7},   {json::array({1}), 7}, {json(2), 2},          {json("5."), 5},
  };
  for (const kase& c : cases) EXPECT_EQ(wnum(c.v, 7), c.want) << c.v;
  EXPECT_EQ(gnum(200), "200");
  EXPECT_EQ(gnum(0.5), "0.5");
  EXPECT_EQ(gnum(1e6), "1e+06");
  EXPECT_EQ(gnum(0.00001), "1e-05");
  EXPECT_EQ(limitText(130s), "2m10s");
  // 130 characters become 119 and the ellipsis, 120 in all. The next case has three code points in
  // six bytes and stays whole, which shows that bytes are not what is counted.
  EXPECT_EQ(cutText(std::string(130, 'a'), 120), std::string(119, 'a') + "\u2026");
  EXPECT_EQ(cutText("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
}

TEST(WebOrigins, OriginsLoopbackAndCards) {
  // The scheme is put in lower case while the host keeps its letters, and user, password and path
  // are dropped. Only the exact text about:blank or an empty one keeps that name among about:
  // pages. Addresses that cannot be read, such as one with a bad port, also become about:blank.
  const std::pair<const char*, const char*> origins[] = {
      {"", "about:blank"},
      {"about:blank", "about:blank"},
      {"about:blank#x", "about:"},
      {"about:srcdoc", "about:"},
      {"HTTP://EXAMPLE.Test:8080/a?b#c", "http://EXAMPLE.Test:8080"},
      {"https://user:pw@shop.test/x", "https://shop.test"},
      {"file:///etc/passwd", "file:"},
      {"data:text/html,hi", "data:"},
      {"chrome://settings", "chrome:"},
      {"example.test", ":"},
      {"http://h:abc/", "about:blank"},
      {"http://[::1/", "about:blank"},
      {"http://bad\nhost/", "about:blank"},
      {":nothing", "about:blank"},
  };
  for (auto [in, want] : origins) EXPECT_EQ(webOrigin(in), want) << in;

  for (const char* yes :
       {"http://localhost", "https://localhost:3000", "http://app.localhost", "http://127.0.0.1", "http://127.8.9.1:80",
        "http://[::1]:8080", "https://[::1]", "http://[::ffff:127.0.0.1]", "http://LOCALHOST"})
    EXPECT_TRUE(webLoopback(yes)) << yes;
  // Names that merely begin with localhost, schemes other than http and https, and loose spellings
  // of an address (hex, a leading zero, malformed brackets) are not taken as this computer.
  for (const char* no : {"http://localhost.test", "http://localhostx", "http://128.0.0.1", "http://[::2]",
                         "file:", "ftp://127.0.0.1", "http://10.0.0.1", "about:blank", "", "http://0x7f.1",
                         "http://[::ffff:128.0.0.1]", "http://127.0.0.01", "http://[1::2::3]", "http://[::1:]"})
    EXPECT_FALSE(webLoopback(no)) << no;

  // Counting from the right, every second digit is doubled: 4111 1111 1111 1111 gives 8 for the
  // doubled 4, 14 for seven doubled ones and 8 for the rest. That is 30, a multiple of ten; with a
  // final 2 it is 31 and fails. Length counts as well: twelve zeros fail where thirteen pass.
  for (const char* card : {"4111 1111 1111 1111", "4111-1111-1111-1111", "0000000000000", "4111111111111111"})
    EXPECT_TRUE(luhnCard(card)) << card;
  for (const char* not_ :
       {"4111 1111 1111 1112", "411111111111", "41111111111111111111", "4111a111111111111", "000000000000", ""})
    EXPECT_FALSE(luhnCard(not_)) << not_;
}

TEST_F(WebPane, APurchaseButtonIsAskedAboutEveryTime) {
  pane.point = {{"role", "button"}, {"name", "Buy now"}, {"x", 5}, {"y", 6}, {"sensitive", "purchase"}};
  auto w = oneTab("http://127.0.0.1:8123/shop");
  ASSERT_TRUE(w);
  EXPECT_EQ(err(w->run("click", {{"ref", "e1"}})),
            "declined: the person said no to \"buy or pay\" (button \"Buy now\"). Do not retry it another way; tell "
            "them what you wanted to do.");
  EXPECT_TRUE(host->ops("click").empty());
  auto asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 1u) << "a loopback site is never asked about";
  EXPECT_EQ(asked[0]["tab"], 1);
  EXPECT_EQ(asked[0]["title"], "Claude Code (tab 1) wants to buy or pay");
  EXPECT_EQ(asked[0]["detail"], "button \"Buy now\"\n\nPressing it may purchase on http://127.0.0.1:8123.");
  EXPECT_EQ(asked[0]["allow"], "Allow");
  pane.confirmYes = true;
  auto yes = w->run("click", {{"ref", "e1"}});
  ASSERT_TRUE(yes) << err(yes);
  EXPECT_EQ((*yes)["sensitive"], "purchase");
  EXPECT_EQ(host->ops("click").size(), 1u);
  // Two clicks, two questions: a yes covers that one press and is not remembered. The allow file
  // is for sites, so it does not appear either.
  EXPECT_EQ(host->ops("confirm").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(webAllowPath()));

  neverAsk();
  auto never = agent();
  host->clear();
  EXPECT_EQ(err(never->run("click", {{"ref", "e1"}})),
            "not done: an agent never does \"buy or pay\" (button \"Buy now\") by itself, and this session does not "
            "ask the person. Send the question to your coordinator with `vxm desk session send` and go on with other "
            "work.");
  // Never-ask does not treat the kinds alike: a purchase is refused, while a submit goes ahead
  // without a question.
  pane.point["sensitive"] = "submit";
  auto submit = never->run("click", {{"ref", "e1"}});
  ASSERT_TRUE(submit) << err(submit);
  EXPECT_TRUE(host->ops("confirm").empty());
  EXPECT_EQ(host->ops("click").size(), 1u);
}

// A pane that asks the person itself is left to ask: the tools server puts no question of its own
// first (the person would be asked twice), tells it the run a key starts, and waits for the answer.
TEST_F(WebPane, APaneThatAsksItselfIsNotAskedFirst) {
  // Must be set before the agent is made, since the client learns it from the greeting.
  pane.asks = true;
  pane.point = {{"role", "button"}, {"name", "Buy now"}, {"x", 5}, {"y", 6}, {"sensitive", "purchase"}};
  pane.focused = {{"role", "textbox"}, {"name", "Password"}, {"secret", "password"}};
  auto w = oneTab("http://127.0.0.1:8123/shop");
  ASSERT_TRUE(w);
  auto clicked = w->run("click", {{"ref", "e1"}});
  ASSERT_TRUE(clicked) << err(clicked);
  EXPECT_EQ(host->ops("click").size(), 1u);
  ASSERT_TRUE(w->run("key", {{"keys", "h u n Tab x"}}));
  ASSERT_TRUE(w->run("type", {{"text", "hunter2"}}));
  ASSERT_TRUE(w->run("form_input", {{"ref", "e1"}, {"value", "4111 1111 1111 1111"}}));
  EXPECT_TRUE(host->ops("confirm").empty());
  auto keys = host->ops("key");
  ASSERT_EQ(keys.size(), 5u);
  // The first key of a run carries all the letters the run will type. Tab ends the run h u n, and
  // x starts another.
  EXPECT_EQ(keys[0]["run"], "hun");
  EXPECT_FALSE(keys[1].contains("run"));
  EXPECT_FALSE(keys[3].contains("run")) << "Tab types nothing";
  EXPECT_EQ(keys[4]["run"], "x");
  // A pane that does not say so is asked as ever, and hears no runs.
  pane.asks = false;
  auto plain = agent();
  host->clear();
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message.
  EXPECT_EQ(err(plain->run("click", {{"ref", "e1"}})).rfind("declined: the person said no to \"buy or pay\"", 0), 0u);
  EXPECT_EQ(host->ops("confirm").size(), 1u);
  EXPECT_TRUE(host->ops("click").empty());
}

TEST_F(WebPane, SecretsAreAskedAboutWithoutShowingThem) {
  pane.focused = {{"role", "textbox"}, {"name", "Password"}, {"secret", "password"}};
  auto w = oneTab("http://localhost:8123/login");
  ASSERT_TRUE(w);
  EXPECT_EQ(err(w->run("type", {{"ref", "e2"}, {"text", "hunter2"}})),
            "declined: the person said no to \"enter a password\" (textbox \"Password\"). Do not retry it another "
            "way; tell them what you wanted to do.");
  auto asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["detail"], "textbox \"Password\"\n\nIt would type 7 characters (not shown) into this field.");
  // Looks through every request, not just the question: the text must not reach the pane in any
  // form before the person has agreed.
  for (auto& r : host->got()) EXPECT_EQ(r.dump().find("hunter2"), std::string::npos) << r;
  EXPECT_TRUE(host->ops("text").empty());

  pane.focused = {{"role", "textbox"}, {"name", "Note"}};
  host->clear();
  // The field is not marked as secret; the value itself, a card number written with dashes, is
  // what brings up the question.
  EXPECT_EQ(err(w->run("form_input", {{"ref", "e3"}, {"value", "4111-1111-1111-1111"}})),
            "declined: the person said no to \"enter card details\" (textbox \"Note\"). Do not retry it another way; "
            "tell them what you wanted to do.");
  EXPECT_EQ(host->ops("confirm")[0]["detail"], "textbox \"Note\"\n\nIt would fill this field (value not shown).");
  pane.confirmYes = true;
  auto t = w->run("type", {{"text", "h\u00e9"}});
  ASSERT_TRUE(t) << err(t);
  // Characters are counted as code points: h and é are two, although they take three bytes.
  EXPECT_EQ(*t, (json{{"tab", 1}, {"typed", 2}, {"into", "textbox \"Note\""}}));
  auto f = w->run("form_input", {{"ref", "e3"}, {"value", 42}});
  ASSERT_TRUE(f) << err(f);
  // A number goes into the script as a number, without quotes.
  EXPECT_EQ(host->ops("eval").back()["js"], "return __vxmAgent.setValue(\"e3\", 42);");

  // Enter in a form that would send asks first; under never-ask a password is refused outright.
  pane.confirmYes = false;
  pane.enterKind = "send";
  host->clear();
  // The a is pressed without a question, then Enter is held back, also with ctrl, so a single key
  // reaches the pane.
  EXPECT_EQ(err(w->run("key", {{"keys", "a ctrl+Enter"}})),
            "declined: the person said no to \"send or submit\" (Enter in textbox \"Note\"). Do not retry it another "
            "way; tell them what you wanted to do.");
  EXPECT_EQ(host->ops("key").size(), 1u);
  EXPECT_EQ(host->ops("confirm")[0]["detail"], "Enter in textbox \"Note\"\n\nEnter here may submit the form.");

  neverAsk();
  auto never = agent();
  pane.focused = {{"role", "textbox"}, {"name", "Password"}, {"secret", "password"}};
  host->clear();
  EXPECT_EQ(
      err(never->run("type", {{"text", "hunter2"}})).rfind("not done: an agent never does \"enter a password\" (", 0),
      0u);
  EXPECT_TRUE(host->ops("text").empty());
  EXPECT_TRUE(host->ops("confirm").empty());
}

// Keys into a secret field ask once for their run, with its count and never its letters; a key
// that types nothing ends the run, and never-ask refuses them before any is pressed.
TEST_F(WebPane, KeysIntoASecretFieldAskOnceForTheirRun) {
  pane.focused = {{"role", "textbox"}, {"name", "Password"}, {"secret", "password"}};
  auto w = oneTab("http://localhost:8123/login");
  ASSERT_TRUE(w);
  // ctrl+a types nothing and is pressed before the run. The run is h, u, n, space and t, five
  // characters, and the question comes before its first key.
  EXPECT_EQ(err(w->run("key", {{"keys", "ctrl+a h u n space t"}})),
            "declined: the person said no to \"enter a password\" (textbox \"Password\"). Do not retry it another "
            "way; tell them what you wanted to do.");
  auto asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["title"], "Claude Code (tab 1) wants to enter a password");
  EXPECT_EQ(asked[0]["detail"], "textbox \"Password\"\n\nIt would type 5 characters (not shown) into this field.");
  ASSERT_EQ(host->ops("key").size(), 1u) << "only ctrl+a, which types nothing, was pressed";
  for (auto& r : host->ops("confirm")) EXPECT_EQ(r.dump().find("hun"), std::string::npos) << r;

  pane.confirmYes = true;
  host->clear();
  ASSERT_TRUE(w->run("key", {{"keys", "a b Tab c"}}));
  asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 2u) << "Tab ends a run; the next run asks again";
  EXPECT_EQ(asked[0]["detail"], "textbox \"Password\"\n\nIt would type 2 characters (not shown) into this field.");
  EXPECT_EQ(asked[1]["detail"], "textbox \"Password\"\n\nIt would type 1 characters (not shown) into this field.");
  EXPECT_EQ(host->ops("key").size(), 4u);

  // A run of digits that is a card number asks in a field the page does not mark.
  pane.focused = {{"role", "textbox"}, {"name", "Note"}, {"secret", ""}};
  host->clear();
  // Sixteen separate keys are judged together as 4111111111111111; no single digit would look like
  // a card.
  ASSERT_TRUE(w->run("key", {{"keys", "4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"}}));
  asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["title"], "Claude Code (tab 1) wants to enter card details");
  host->clear();
  ASSERT_TRUE(w->run("key", {{"keys", "n o t e"}}));
  EXPECT_TRUE(host->ops("confirm").empty()) << "a plain field is not asked about";

  neverAsk();
  auto never = agent();
  pane.focused = {{"role", "textbox"}, {"name", "Password"}, {"secret", "password"}};
  host->clear();
  EXPECT_EQ(err(never->run("key", {{"keys", "h i"}})).rfind("not done: an agent never does \"enter a password\" (", 0),
            0u);
  EXPECT_TRUE(host->ops("key").empty());
  EXPECT_TRUE(host->ops("confirm").empty());
}

TEST_F(WebPane, ANewSiteIsAllowedOnceAndRemembered) {
  auto w = oneTab("http://127.0.0.1:8123/");
  ASSERT_TRUE(w);
  // An address without a scheme is opened as https, and the question names that full origin.
  EXPECT_EQ(err(w->run("navigate", {{"url", "example.test"}})),
            "declined: the person did not allow https://example.test");
  auto asked = host->ops("confirm");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["title"], "Let Claude Code (tab 1) use https://example.test?");
  EXPECT_EQ(asked[0]["allow"], "Allow this site");
  EXPECT_EQ(asked[0]["detail"],
            "It asked to open https://example.test. It will read and act on this site in the browser pane beside its "
            "terminal, signed in as you if you are. You can remove the site later from " +
                webAllowPath() + ".");
  EXPECT_EQ(host->ops("lent").size(), 1u);
  EXPECT_TRUE(host->ops("nav").empty());
  EXPECT_FALSE(std::filesystem::exists(webAllowPath()));

  // Another server read the file before this one's yes; its own origin survives this save.
  auto other = agent();
  ASSERT_TRUE(base::makeDirs(env->configDir(), 0700) == base::Error());
  // Written after both agents have read their lists. The value 1 for c.test is not true, so that
  // entry does not count as allowed.
  ASSERT_FALSE(base::writeFileAtomic(webAllowPath(), "{\n \"https://b.test\": true,\n \"https://c.test\": 1\n}"));
  pane.confirmYes = true;
  auto yes = w->run("navigate", {{"url", "https://example.test/path"}});
  ASSERT_TRUE(yes) << err(yes);
  EXPECT_EQ((*yes)["url"], "https://example.test/path");
  auto text = base::readFile(webAllowPath());
  ASSERT_TRUE(text);
  // Saving reads the file again and adds to it: b.test is kept, c.test falls out because its value
  // is not true, and example.test comes in. Saving the agent's own list alone would have lost
  // b.test.
  EXPECT_EQ(*text, "{\n \"https://b.test\": true,\n \"https://example.test\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(webAllowPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  host->clear();
  ASSERT_TRUE(w->run("read_page", json::object()));
  EXPECT_TRUE(host->ops("confirm").empty()) << "an allowed site is not asked again";
  pane.confirmYes = false;
  // This agent read its list before the yes was saved and does not look again, so it still asks.
  EXPECT_EQ(err(other->run("read_page", json::object())), "declined: the person did not allow https://example.test");
  EXPECT_TRUE(agent()->run("read_page", json::object())) << "a new agent reads the file afresh";

  // A tab the pane lends for exactly this origin needs no question.
  pane.url[1] = "https://lent.test/x";
  pane.lentOrigin = "https://lent.test";
  host->clear();
  EXPECT_TRUE(w->run("read_page", json::object()));
  EXPECT_TRUE(host->ops("confirm").empty());

  EXPECT_EQ(err(w->run("navigate", {{"url", "file:///etc/passwd"}})), "the agent browser does not open file: pages");
  host->clear();
  auto made = w->run("tabs_create", {{"url", "https://new.test"}});
  EXPECT_EQ(err(made), "declined: the person did not allow https://new.test");
  ASSERT_EQ(host->ops("confirm").size(), 1u);
  // Tab 0 means the question belongs to no tab, since none has been opened yet.
  EXPECT_EQ(host->ops("confirm")[0]["tab"], 0);
  EXPECT_TRUE(host->ops("lent").empty()) << "no tab yet, nothing to lend";
  EXPECT_TRUE(host->ops("open").empty());

  neverAsk();
  auto never = agent();
  host->clear();
  auto opened = never->run("tabs_create", {{"url", "https://free.test"}});
  ASSERT_TRUE(opened) << err(opened);
  EXPECT_EQ((*opened)["url"], "https://free.test");
  EXPECT_TRUE(host->ops("confirm").empty());
  EXPECT_EQ(host->ops("open")[0]["agent"], "Claude Code (tab 1)");
  EXPECT_EQ(host->ops("open")[0]["term"], 1);
  text = base::readFile(webAllowPath());
  EXPECT_EQ(text->find("free.test"), std::string::npos) << "never-ask remembers nothing";
}

TEST_F(WebPane, WaitingForTextAndForTime) {
  auto w = oneTab("http://127.0.0.1:8123/");
  ASSERT_TRUE(w);
  auto r = w->run("wait", {{"ms", "100"}, {"text", "Welcome \"back\""}});
  // The fake page answers null to this script, so the text is never found and the limit of 100 ms
  // runs out.
  EXPECT_EQ(err(r), "\"Welcome \\\"back\\\"\" did not appear");
  auto e = host->ops("eval");
  ASSERT_FALSE(e.empty());
  // The text is quoted as a string literal for the script, so quotation marks in it cannot end the
  // literal early.
  EXPECT_EQ(e[0]["js"], "return document.body ? document.body.innerText.includes(\"Welcome \\\"back\\\"\") : false;");
  auto t = w->run("wait", {{"ms", 20}});
  ASSERT_TRUE(t) << err(t);
  EXPECT_EQ(*t, (json{{"tab", 1}, {"waited_ms", 20}}));
}

// Here the tools run in a vxm process of their own, started with the environment a desk tab would
// give it, and speak JSON-RPC over standard input and output. The agent's label is put together
// from the agent's name and the tab number.
TEST_F(WebPane, TheBrowserToolsServerInADeskTabDrivesThePane) {
  pane.tabs = json::parse(R"([{"tab":1,"term":1,"url":"http://127.0.0.1:8123/","title":"Shop"}])");
  pane.url = {{1, "http://127.0.0.1:8123/"}};
  startPane();
  env->set("VEXMOOR_DESK_TAB", "1");
  env->set("VEXMOOR_WEB_PANE_SOCK", sock);
  env->set("VEXMOOR_MCP_AGENT", "Claude Code");
  env->set("VEXMOOR_TERM_RUNTIME_DIR", env->root() + "/run");
  std::string in =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tabs_context","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"read_page","arguments":{"tab":9}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"screenshot","arguments":{}}})"
      "\n";
  auto r = env->vxm({"browser-mcp"}, in, 60s);
  ASSERT_EQ(r.exit.code, 0) << r.err;
  std::vector<json> a;
  // Each output line must parse as JSON, so any other text printed there fails the test. What
  // follows the last line feed is not looked at.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    a.push_back(json::parse(r.out.substr(at, nl - at)));
  ASSERT_EQ(a.size(), 4u) << r.out;
  EXPECT_EQ(
      a[0]["result"]["instructions"].get<std::string>().rfind("A real browser in the pane beside your terminal", 0),
      0u);
  EXPECT_EQ(a[1]["result"]["content"][0]["text"], "tab 1 \u00b7 Shop \u00b7 http://127.0.0.1:8123/");
  EXPECT_EQ(a[2]["result"]["content"][0]["text"], "tab 9 is not one of your browser tabs (tabs_context lists them)");
  // A tool that fails still gives a JSON-RPC result, marked with isError, so the agent can read
  // the reason as text.
  EXPECT_EQ(a[2]["result"]["isError"], true);
  EXPECT_EQ(a[3]["result"]["content"][0], (json{{"type", "image"}, {"data", "/9j/AA"}, {"mimeType", "image/jpeg"}}));
  EXPECT_EQ(a[3]["result"]["content"][1]["type"], "text");
  auto opens = host->ops("drive");
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0]["agent"], "Claude Code (tab 1)");
}

}  // namespace
}  // namespace vxm
