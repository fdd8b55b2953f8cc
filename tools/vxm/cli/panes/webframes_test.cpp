// A page of frames of its own site and of another site, nested, and of open and closed shadow
// roots, in Debian's headless chromium behind the pane host, driven by the browser tools as an
// agent's server drives them. The two sites are two loopback addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "chromium/chromium.h"
#include "harness/raw_server.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "plat/fs.h"
#include "webhost.h"
#include "webpane.h"
#include "webworld_test.h"

namespace vxm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each press the page sees is a request of its own: "/hit/" and what was pressed.
constexpr const char* kTop = R"HTML(<!doctype html><html><head><title>Frames</title></head><body>
<h1>Top heading</h1>
<button onclick="fetch('/hit/top')">Top button</button>
<iframe src="/same" style="width:420px;height:160px;border:7px solid #888;padding:5px"></iframe>
<p>Between frames</p>
<iframe src="@OTHER@/cross" style="width:460px;height:330px"></iframe>
<div id="open"></div>
<div id="closed"></div>
<script>
document.getElementById('open').attachShadow({mode: 'open'}).innerHTML =
  '<h2>Open shadow heading</h2><button onclick="fetch(\'/hit/open\')">Open shadow button</button>';
const c = document.getElementById('closed').attachShadow({mode: 'closed'});
c.innerHTML = '<h2>Closed shadow heading</h2><button>Closed shadow button</button>' +
  '<input aria-label="Closed note">';
c.querySelector('button').onclick = () => fetch('/hit/closed');
</script>
<p>Page end</p>
</body></html>)HTML";

// Served by the first server, so this frame shares the top page's origin. It holds no address
// mark, which is why it is replied as it stands.
constexpr const char* kSame = R"HTML(<!doctype html><html><body>
<h2>Price list</h2><p>Tea 4.50</p>
<button onclick="fetch('/hit/same')">Same site button</button>
<input aria-label="Same note">
</body></html>)HTML";

// The `@TOP@` mark puts a page of the first server inside a frame of the second, so reaching the
// nested button means crossing sites twice.
constexpr const char* kCross = R"HTML(<!doctype html><html><body style="margin-top:40px">
<h2>Cross site heading</h2><p>Cross site text</p>
<button onclick="fetch('/hit/cross')">Cross site button</button>
<input aria-label="Cross note">
<button onclick="fetch('/hit/pay')">Pay now</button>
<iframe src="@TOP@/nested" style="width:300px;height:120px"></iframe>
</body></html>)HTML";

constexpr const char* kNested = R"HTML(<!doctype html><html><body>
<h3>Nested heading</h3>
<button onclick="fetch('/hit/nested')">Nested button</button>
</body></html>)HTML";

// Holds two page servers, a real host on its own thread and an agent linked to it over the socket.
// Tests act through `agent` and judge by what the servers and the confirm callback recorded, not
// just by what the tools answer.
class WebFrames : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but `TearDown` still runs,
  // so it must cope with members that were never set.
  void SetUp() override {
    program = chromium::findProgram("");
    if (program.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh brings it)";
    ASSERT_EQ(world.enter(), "");
    // The first pass fills `top` and the second `other`. The handler reads both when it fills in a
    // page, so no page may be requested before the loop is over.
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      auto s = vxmtest::RawServer::start(
          [this, host = std::string(host)](const vxmtest::RawConn& c, std::stop_token) {
            std::string path = c.path();
            {
              std::lock_guard lk(mu);
              hits.push_back(host + path);
            }
            auto fill = [&](std::string page) {
              // Replaces the first occurrence of each mark, which is enough while a page uses a
              // mark once. In the top page `@OTHER@/cross` becomes the second server's address
              // followed by `/cross`.
              for (auto [mark, url] :
                   {std::pair<std::string, std::string>{"@OTHER@", other->url()}, {"@TOP@", top->url()}})
                if (size_t at = page.find(mark); at != std::string::npos) page.replace(at, mark.size(), url);
              return page;
            };
            if (path == "/top") c.reply(200, fill(kTop), "text/html");
            else if (path == "/same") c.reply(200, kSame, "text/html");
            else if (path == "/cross") c.reply(200, fill(kCross), "text/html");
            else if (path == "/nested") c.reply(200, kNested, "text/html");
            else c.reply(200, "{}", "application/json");
          },
          host);
      ASSERT_TRUE(s) << s.error().text();
      (top ? other : top) = std::move(*s);
    }
    webHostOptions o;
    o.sock = env->root() + "/run/web-pane.sock";
    o.profile = env->root() + "/data/agent-browser";
    o.program = program;
    o.headless = true;
    o.allowPath = env->configDir() + "/browser-allow.json";
    // Notes the question and answers no, so an act that needs the person's yes cannot go through
    // in these tests. It is called from the host's threads, hence the lock.
    o.confirm = [this](const std::string& title, const std::string&, const std::string&) {
      std::lock_guard lk(mu);
      asked.push_back(title);
      return false;
    };
    host = std::make_unique<webHost>(o);
    // The socket must be listening before the dial below; a connection made before `serve` reaches
    // its accept then waits in the queue.
    ASSERT_FALSE(host->listen());
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    // The thread keeps its own copy of the context, because `serve` and its connection threads
    // refer to it until they end, long after `SetUp` has returned.
    serving = std::thread([this, c = ctx] { host->serve(c); });
    auto link = wpDial(o.sock);
    ASSERT_TRUE(link) << link.error().text();
    agent = newWebAgent(*link, "Claude Code (tab 1)", "1");
  }
  // The agent goes first, then the context is cancelled so that `serve` returns and closes the
  // browser. The host is destroyed after the join because the serving thread uses it until then.
  void TearDown() override {
    agent.reset();
    if (stop) stop();
    if (serving.joinable()) serving.join();
    host.reset();
    world.leave();
  }
  bool hit(const std::string& what) {
    std::lock_guard lk(mu);
    return std::find(hits.begin(), hits.end(), what) != hits.end();
  }
  // Gives text for a success too, so a test that expects a refusal fails with the answer it got
  // instead of reading an error that is not there.
  std::string err(const base::Result<json>& r) { return r ? "(no error: " + r->dump() + ")" : r.error().text(); }
  // The ref of the line that begins with `line`.
  static std::string refIn(const std::string& text, const std::string& line) {
    // For a line such as `button "Top button" [r7]` the match is at 0 and the label is 19 long, so
    // the ref starts at 21 and "r7" comes back. The first match wins; no match gives an empty
    // string, which callers must check.
    size_t at = text.find(line + " [");
    if (at == std::string::npos) return "";
    at += line.size() + 2;
    return text.substr(at, text.find(']', at) - at);
  }
  // Each text found after the one before it.
  static void inOrder(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes after the end of the last match, so a part listed twice must occur twice.
    // A failed assertion leaves this helper but not the test that called it.
    size_t from = 0;
    for (const std::string& p : parts) {
      size_t at = text.find(p, from);
      ASSERT_NE(at, std::string::npos) << p << " is not after what came before it in:\n" << text;
      from = at + p.size();
    }
  }

  std::string program;
  webWorld world;
  // Another name for the world's own environment, so it must be declared after `world`.
  std::unique_ptr<vxmtest::TestEnv>& env = world.env;
  std::unique_ptr<vxmtest::RawServer> top, other;
  std::unique_ptr<webHost> host;
  std::thread serving;
  base::CancelFunc stop;
  std::shared_ptr<browserWeb> agent;
  std::mutex mu;
  // Both lists are guarded by `mu`: `hits` has the host and path of the requests served, `asked`
  // the titles of the questions put to the person.
  std::vector<std::string> hits, asked;
};

TEST_F(WebFrames, TheAgentReadsAndUsesEveryFrameAndShadowRootInPageOrder) {
  auto made = agent->run("tabs_create", {{"url", top->url() + "/top"}});
  ASSERT_TRUE(made) << err(made);
  json tab = (*made)["tab"];
  // The nested page is requested only after the cross-site page has loaded around it, so this
  // request shows that both levels were reached. It does not show that the nested page is ready to
  // read, hence the polling below.
  ASSERT_TRUE(vxmtest::waitCondition([&] { return hit("127.0.0.1/nested"); }, 60s)) << "the nested frame never loaded";

  // The whole page reads in the order the person sees it, whatever holds each part.
  std::string tree;
  ASSERT_TRUE(vxmtest::waitCondition(
      [&] {
        auto page = agent->run("read_page", {{"tab", tab}});
        // An error takes the tree's place, so a timeout prints why the last read failed.
        tree = page ? (*page)["tree"].get<std::string>() : err(page);
        return tree.find("Nested button") != std::string::npos;
      },
      60s))
      << tree;
  // A frame's content belongs where its iframe stands, so the nested heading comes before the
  // shadow roots that follow the cross-site frame in the top page.
  inOrder(tree,
          {"heading \"Top heading\"", "button \"Top button\"", "heading \"Price list\"", "button \"Same site button\"",
           "heading \"Cross site heading\"", "button \"Cross site button\"", "heading \"Nested heading\"",
           "button \"Nested button\"", "heading \"Open shadow heading\"", "button \"Open shadow button\"",
           "heading \"Closed shadow heading\"", "button \"Closed shadow button\""});
  auto text = agent->run("get_page_text", {{"tab", tab}});
  ASSERT_TRUE(text) << err(text);
  inOrder((*text)["text"], {"Top heading", "Price list", "Tea 4.50", "Between frames", "Cross site text",
                            "Nested heading", "Open shadow button", "Closed shadow button", "Page end"});
  // A part of the text from an offset counts the frames' text too.
  auto part = agent->run("get_page_text", {{"tab", tab}, {"offset", 4}, {"max_chars", 8}});
  ASSERT_TRUE(part) << err(part);
  // Characters 4 to 11 of the whole text: had it begun with "Top heading", that would be "heading"
  // and the one character after it. Text remains past that point, so `more` must be true.
  EXPECT_EQ((*part)["text"], std::string((*text)["text"]).substr(4, 8));
  EXPECT_EQ((*part)["more"], true);

  // Each kind of place: found, and its ref presses the element itself.
  struct place {
    const char* name;
    const char* pressed;
  };
  // The paths all differ and `hits` is never cleared, so an earlier press cannot pass for a later
  // one.
  const place places[] = {
      {"Top button", "127.0.0.1/hit/top"},          {"Same site button", "127.0.0.1/hit/same"},
      {"Cross site button", "127.0.0.2/hit/cross"}, {"Nested button", "127.0.0.1/hit/nested"},
      {"Open shadow button", "127.0.0.1/hit/open"}, {"Closed shadow button", "127.0.0.1/hit/closed"}};
  for (const place& p : places) {
    SCOPED_TRACE(p.name);
    auto found = agent->run("find", {{"tab", tab}, {"query", p.name}});
    ASSERT_TRUE(found) << err(found);
    std::string lines;
    for (const json& m : (*found)["matches"]) lines += m.get<std::string>() + "\n";
    std::string ref = refIn(lines, std::string("button \"") + p.name + "\"");
    ASSERT_FALSE(ref.empty()) << lines;
    // Asks only that the earlier read gave this button a ref as well; the two refs are not
    // compared.
    EXPECT_EQ(refIn(tree, std::string("button \"") + p.name + "\"").empty(), false);
    auto clicked = agent->run("click", {{"tab", tab}, {"ref", ref}});
    ASSERT_TRUE(clicked) << err(clicked);
    EXPECT_EQ((*clicked)["clicked"], std::string("button \"") + p.name + "\"");
    // The page's fetch may reach the server after the click has been answered, so the hit is
    // waited for.
    EXPECT_TRUE(vxmtest::waitCondition([&] { return hit(p.pressed); }, 30s)) << "the press did not reach " << p.pressed;
  }

  // Typing and filling reach the field in its own frame or root.
  const char* const fields[] = {"Same note", "Cross note", "Closed note"};
  // The order matters: "type" leaves "oolong" in the fields, and "form_input" must then replace
  // it. Appending would give "oolongsencha" and fail the check for exactly "sencha".
  for (const char* tool : {"type", "form_input"}) {
    std::string value = tool == std::string("type") ? "oolong" : "sencha";
    for (const char* field : fields) {
      SCOPED_TRACE(std::string(tool) + " " + field);
      std::string ref = refIn(tree, std::string("textbox \"") + field + "\"");
      ASSERT_FALSE(ref.empty()) << tree;
      auto done = agent->run(tool, {{"tab", tab}, {"ref", ref}, {"text", value}, {"value", value}});
      ASSERT_TRUE(done) << err(done);
    }
    auto again = agent->run("read_page", {{"tab", tab}, {"filter", "interactive"}});
    ASSERT_TRUE(again) << err(again);
    std::string now = (*again)["tree"];
    for (const char* field : fields) {
      std::string line = std::string("textbox \"") + field + "\"";
      // The ref expected here comes from the first read, so this also checks that a field keeps
      // its ref across reads, presses and edits.
      EXPECT_NE(now.find(line + " [" + refIn(tree, line) + "] value=\"" + value + "\""), std::string::npos)
          << tool << " did not reach " << field << ":\n"
          << now;
    }
  }

  // A ref of a frame's element reads that part of the page alone.
  auto one = agent->run("read_page", {{"tab", tab}, {"ref", refIn(tree, "button \"Cross site button\"")}});
  ASSERT_TRUE(one) << err(one);
  // `rfind` from position 0 can match only at the start, so the answer must begin with the button
  // itself and not with anything that precedes it on the page.
  EXPECT_EQ((*one)["tree"].get<std::string>().rfind("button \"Cross site button\"", 0), 0u) << (*one)["tree"];
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, std::vector<std::string>{}) << "nothing so far needs the person";
  }

  // A press inside another site's frame is judged on what it presses there.
  std::string pay = refIn(tree, "button \"Pay now\"");
  ASSERT_FALSE(pay.empty()) << tree;
  EXPECT_EQ(
      err(agent->run("click", {{"tab", tab}, {"ref", pay}})).rfind("declined: the person said no to \"buy or pay\"", 0),
      0u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(asked.size(), 1u);
    // Only the start of the title is compared, since what follows names the sites, and their
    // addresses are known only at run time.
    EXPECT_EQ(asked[0].rfind("Claude Code (tab 1) wants to buy or pay on ", 0), 0u) << asked[0];
  }
  // No wait is needed: the host judges a click before it sends any mouse event, so after a no
  // there is no press whose request could still arrive.
  EXPECT_FALSE(hit("127.0.0.2/hit/pay"));
}

// A long session keeps no record of the frames of the tabs it closed.
TEST_F(WebFrames, TheFramesOfAClosedTabGoWithIt) {
  std::vector<json> tabs;
  for (int i = 0; i < 2; i++) {
    auto made = agent->run("tabs_create", {{"url", top->url() + "/top"}});
    ASSERT_TRUE(made) << err(made);
    tabs.push_back((*made)["tab"]);
    // Read once every frame has loaded: each of the four is on record.
    std::string tree;
    // The records are made as frames are read, so the count below holds only once a read has
    // reached the deepest frame of this tab.
    ASSERT_TRUE(vxmtest::waitCondition(
        [&] {
          auto page = agent->run("read_page", {{"tab", tabs.back()}});
          tree = page ? (*page)["tree"].get<std::string>() : err(page);
          return tree.find("Nested button") != std::string::npos;
        },
        60s))
        << tree;
  }
  // Two tabs of four documents each: the top page, the same-site frame, the cross-site frame and
  // the one nested in it.
  EXPECT_EQ(host->frameRecords(), 8u);
  // Closing the first tab must leave the four records of the second, and closing that one must
  // leave none.
  for (size_t left : {4u, 0u}) {
    auto closed = agent->run("tabs_close", {{"tab", tabs[left == 4 ? 0 : 1]}});
    ASSERT_TRUE(closed) << err(closed);
    // Checked without waiting, because the host drops a tab's records before it answers the close.
    EXPECT_EQ(host->frameRecords(), left);
  }
}

}  // namespace
}  // namespace vxm
