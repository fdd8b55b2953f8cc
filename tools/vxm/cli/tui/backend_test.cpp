// The back end's readers and codecs on their own, then the live back end against the devservice:
// the control link, chat links with replay and reconnection, and the service calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "tui/backend.h"
#include "views.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(TuiBackend, PrefsKeepWhatTheyDoNotKnow) {
  // One input for each rule: "zz" is unknown and kept as it came, the number under names is
  // dropped while its neighbour stays, and archived is not a list and so reads as empty.
  tuiPrefs p = decodePrefs(R"({"pins":["a"],"zz":{"b":[1,2]},"names":{"a":"A","x":3},"archived":"no"})");
  EXPECT_EQ(p.Pins, (std::vector<std::string>{"a"}));
  EXPECT_EQ(p.Names, (std::map<std::string, std::string>{{"a", "A"}}));
  EXPECT_TRUE(p.Archived.empty());
  p.Pins.push_back("b");
  // The emptied map must be written as {}. If the encoder let the kept raw document win over the
  // fields, the old name would come back.
  p.Names.clear();
  // The five known keys are written even when empty. Keys stand in alphabetical order because
  // nlohmann's json sorts its objects, so the string can be compared whole.
  EXPECT_EQ(encodePrefs(p),
            R"({"archived":[],"collapsed":[],"folders":[],"names":{},"pins":["a","b"],"zz":{"b":[1,2]}})");
  // Folders already there travel unchanged.
  tuiPrefs f = decodePrefs(R"({"folders":[{"name":"W","ids":["s1"]}]})");
  EXPECT_NE(encodePrefs(f).find(R"("folders":[{"ids":["s1"],"name":"W"}])"), std::string::npos);
  // Anything that is not a JSON object, cut-off text included, gives empty prefs that still encode
  // to a full document.
  for (const char* bad : {"", "null", "[1]", "\"x\"", "{"}) {
    tuiPrefs e = decodePrefs(bad);
    EXPECT_TRUE(e.raw.empty()) << bad;
    EXPECT_EQ(encodePrefs(e), R"({"archived":[],"collapsed":[],"folders":[],"names":{},"pins":[]})");
  }
}

TEST(TuiBackend, ReadersOfAnswersAndFrames) {
  // Two pods list id 1 with handle "a", and it comes out once; the same id with handle "z" is an
  // entry of its own. A people value that is no list and a pod that is a bare number add nothing.
  json pods = json::parse(R"({"pods":[
      {"people":[{"id":"1","handle":"a","online":false},{"id":"2","handle":"b","online":true}]},
      {"people":[{"id":"1","handle":"a","online":true},{"id":"3","handle":"c","online":true},{"id":"1","handle":"z"}]},
      {"people":"no"}, 5]})");
  std::vector<std::string> order;
  for (const auto& p : mergePeople(pods)) order.push_back(p.ID + p.Handle);
  EXPECT_EQ(order, (std::vector<std::string>{"2b", "3c", "1a", "1z"}));
  EXPECT_TRUE(mergePeople(json::parse(R"({"pods":null})")).empty());

  tuiMailFull m = mailFullFrom(
      json::parse(R"({"id":"t","messages":[{"from":{"n":"A","a":"a@x"},"to":[{"a":"b@x"},7],"at":"x"}]})"));
  ASSERT_EQ(m.Messages.size(), 1u);
  EXPECT_EQ(m.Messages[0].From.A, "a@x");
  // The 7 among the recipients still takes a place in the list; a malformed entry does not shrink
  // it.
  EXPECT_EQ(m.Messages[0].To.size(), 2u);
  EXPECT_EQ(m.Messages[0].At, 0);
  // 1e300 does not fit an integer id and reads as 0 instead of being cast, which C++ leaves
  // undefined for a value out of range.
  EXPECT_EQ(msgFrom(json::parse(R"({"id":1e300,"body":"b"})")).ID, 0);

  // Values arrive as strings. An empty parent gives way to fork_of, and a number that does not
  // parse becomes 0 without spoiling the fields beside it.
  tuiSession s =
      sessionFrom({{"id", "k"}, {"parent", ""}, {"fork_of", "p"}, {"last", "12.5"}, {"turns", "x"}, {"termq", "4"}});
  EXPECT_EQ(s.Parent, "p");
  EXPECT_EQ(s.Last, 12.5);
  EXPECT_EQ(s.Turns, 0);
  EXPECT_EQ(s.Termq, 4);
  EXPECT_EQ(sessionFrom({{"parent", "a"}, {"fork_of", "b"}, {"last", "nan"}}).Parent, "a");
  // "nan" is a word C's number parsers accept. A NaN compares false with every time, which would
  // break any ordering by Last, so it reads as 0.
  EXPECT_EQ(sessionFrom({{"last", "nan"}}).Last, 0);
  EXPECT_EQ(*listCount({{"n", "2"}}), 2);
  EXPECT_EQ(*listCount({{"n", "two"}}), 0);
  EXPECT_EQ(*listCount({{"n", "-3"}}), 0);
  // A count this large is refused outright with no value, whereas an unreadable or negative one
  // above counts as 0.
  EXPECT_FALSE(listCount({{"n", "100001"}}));

  stepInfo st;
  // Keys match whatever their case, outer white space is trimmed from the input, and a text that
  // is not a string becomes empty.
  EXPECT_TRUE(parseStep(R"({"Type":"tool","NAME":"Read","input":"  a b \n","text":5})", st));
  EXPECT_EQ(st.Type, "tool");
  EXPECT_EQ(st.Name, "Read");
  EXPECT_EQ(st.Input, "a b");
  EXPECT_EQ(st.Text, "");
  for (const char* bad : {"not json", "[]", "\"s\"", ""}) EXPECT_FALSE(parseStep(bad, st)) << bad;

  // The nonce is the clock's nanoseconds in base 36: 1331 = 1·36² + 0·36 + 35, and 35 is written
  // z.
  EXPECT_EQ(mailNonce(std::chrono::system_clock::time_point(std::chrono::nanoseconds(36 * 36 + 35))), "10z");
  EXPECT_EQ(mailNonce(std::chrono::system_clock::time_point()), "0");
}

// ---- against the devservice ----

class TuiLive : public ::testing::Test {
 protected:
  // Brings up the environment, the service, the client and then the back end, each needing the one
  // before. Without VXM_TEST_BIN the test is skipped; a failed ASSERT here also keeps its body
  // from running.
  void SetUp() override {
    if (plat::getEnv("VXM_TEST_BIN").empty()) GTEST_SKIP() << "VXM_TEST_BIN is not set";
    auto env = vxmtest::TestEnv::create();
    ASSERT_TRUE(env) << env.error().text();
    env_ = std::move(*env);
    auto svc = env_->startDevService();
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = std::move(*svc);
    c_ = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                       std::make_shared<base::BufferWriter>());
    c_->server = svc_->url();
    c_->fixedToken = "tok";
    b_ = std::make_unique<liveBackend>(*c_);
  }
  // A failed ASSERT in here returns from this helper only. The calling test is marked failed but
  // goes on.
  void post(const std::string& target, const json& body) {
    auto r = svc_->post(target, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The frames the box got with this verb, in the order it reports them. A failed request gives an
  // empty list, so the callers' size checks catch it.
  std::vector<json> received(const std::string& verb) {
    std::vector<json> out;
    auto r = svc_->get("/_dev/box");
    if (!r) return out;
    json doc = json::parse(r->body);
    for (auto& f : doc["received"])
      if (f["verb"] == verb) out.push_back(f);
    return out;
  }

  // The order of these members matters: they are destroyed from the last up, so the back end goes
  // before the client it refers to, and the service before its environment.
  std::unique_ptr<vxmtest::TestEnv> env_;
  std::unique_ptr<vxmtest::DevService> svc_;
  std::unique_ptr<client> c_;
  std::unique_ptr<liveBackend> b_;
  base::Context ctx_ = base::Context::background();
};

// What a chat's callbacks saw, for a test to wait on.
struct seen {
  // Guards events and resets. The callbacks run on the link's side while the test reads, so direct
  // reads of events below take it too.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tuiEvent> events;
  int resets = 0;
  // The returned function keeps a pointer to this object, so a seen must be declared before the
  // link that calls it and outlive it.
  eventFn ev() {
    return [this](const tuiEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Does not wake waitFor, which looks at events alone. A test waits for an event that follows the
  // reset and reads the count then.
  std::function<void()> reset() {
    return [this] {
      std::lock_guard lk(mu);
      resets++;
    };
  }
  // Runs pred with mu held, so pred must not lock it again. Returns false when 60 seconds pass
  // without a match.
  bool waitFor(const std::function<bool(const std::vector<tuiEvent>&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return pred(events); });
  }
};

// An empty phase matches events of any phase.
bool hasKind(const std::vector<tuiEvent>& evs, const std::string& kind, const std::string& phase = {}) {
  return std::any_of(evs.begin(), evs.end(), [&](const tuiEvent& e) {
    return e.kind == kind && (phase.empty() || keyOr(e.keys, "phase") == phase);
  });
}

TEST_F(TuiLive, SessionListOnOneControlLink) {
  post("/_dev/box",
       {{"chats", {{{"id", "s1"}, {"name", "main"}, {"last", 5.5}}, {{"id", "s2"}, {"fork_of", "s1"}, {"termq", 2}}}},
        {"list_extra", "NOTE"}});
  auto rows = b_->Sessions(ctx_);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Last, 5.5);
  EXPECT_EQ((*rows)[1].Parent, "s1");
  EXPECT_EQ((*rows)[1].Termq, 2);
  // The extra frame was counted: the next answer is not confused by it.
  auto again = b_->Sessions(ctx_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), 2u);
  // These calls return an error object that is true on failure, so ASSERT_FALSE means the call
  // worked.
  ASSERT_FALSE(b_->Kill(ctx_, "s2"));
  EXPECT_EQ(b_->Sessions(ctx_)->size(), 1u);
  auto gone = b_->Kill(ctx_, "nope");
  EXPECT_EQ(gone.text(), "kill: nosession no session nope");
  EXPECT_EQ(received("HELLO").size(), 1u);  // one link for all of it
  EXPECT_EQ(received("HELLO")[0]["keys"]["client"], "vxm-tui");
}

TEST_F(TuiLive, OpenReplaysThenFollowsAndReconnects) {
  seen s;
  // An empty id asks for a chat to be made when there is none: the box sees one NEW with the name
  // "main", then the ATTACH.
  auto opened = b_->Open(ctx_, "", s.ev(), s.reset());
  ASSERT_TRUE(opened) << opened.error().text();
  auto [id, link] = std::move(*opened);
  EXPECT_EQ(id, "s1");
  auto news = received("NEW");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0]["keys"]["name"], "main");
  EXPECT_EQ(received("ATTACH")[0]["keys"]["steps"], "1");

  ASSERT_FALSE(link->Turn("hi"));
  ASSERT_TRUE(s.waitFor([](auto& evs) { return hasKind(evs, "turn-end"); }));
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(s.events.front().replay);
  }

  // The stream drops: a status before the attempt, the reset, the replay, then resumed.
  post("/_dev/box/turns", {{"steps", {{{"kind", "text"}, {"payload", "a"}}, {{"drop", true}}}}});
  ASSERT_FALSE(link->Turn("again"));
  // "resumed" comes last in the sequence, so once it is seen the reconnecting status, the reset
  // and the replay are already recorded and need no waits of their own.
  ASSERT_TRUE(s.waitFor([](auto& evs) { return hasKind(evs, "status", "resumed"); }));
  {
    std::lock_guard lk(s.mu);
    EXPECT_GE(s.resets, 1);
    EXPECT_TRUE(hasKind(s.events, "status", "reconnecting"));
    bool replayed = std::any_of(s.events.begin(), s.events.end(), [](const tuiEvent& e) { return e.replay; });
    EXPECT_TRUE(replayed);
  }
  link->Close();
  EXPECT_TRUE(link->Turn("x"));  // the closed stream's error
}

TEST_F(TuiLive, CloseDuringTheReconnectWaitEndsTheLink) {
  // The wait before the next dial never ends by itself: only the link's own end can stop it.
  std::atomic<int> waits{0};
  // Replaces the client's pause between dials. It counts each entry, then blocks until the context
  // ends and returns the context's error.
  c_->sleep = [&waits](const base::Context& ctx, base::Clock::duration) -> base::Error {
    waits++;
    ctx.waitFor(std::chrono::hours(1));
    return ctx.err();
  };
  seen s;
  auto opened = b_->Open(ctx_, "", s.ev(), s.reset());
  ASSERT_TRUE(opened) << opened.error().text();
  auto [id, link] = std::move(*opened);
  post("/_dev/box/turns", {{"steps", {{{"kind", "text"}, {"payload", "a"}}, {{"drop", true}}}}});
  ASSERT_FALSE(link->Turn("hi"));
  ASSERT_TRUE(s.waitFor([](auto& evs) { return hasKind(evs, "status", "reconnecting"); }));
  // The "reconnecting" status is sent before the pause begins, so seeing it is not enough. This
  // polls for up to 60 seconds (3000 times 20 ms) until the link is really inside the pause.
  for (int i = 0; i < 3000 && waits.load() == 0; i++) std::this_thread::sleep_for(20ms);
  ASSERT_GT(waits.load(), 0);
  int hellos = static_cast<int>(received("HELLO").size());
  // Close runs on its own thread so that the test can put a time limit on it.
  auto closing = std::async(std::launch::async, [link = link] { link->Close(); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  // Still 1: the link did not go round for a second pause after its end.
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(static_cast<int>(received("HELLO").size()), hellos);  // no dial after the end
  EXPECT_EQ(s.resets, 0);
  EXPECT_TRUE(link->Turn("x"));
}

TEST_F(TuiLive, OpenOfAnUnknownChatFails) {
  seen s;
  auto opened = b_->Open(ctx_, "nope", s.ev(), s.reset());
  ASSERT_FALSE(opened);
  // A named id is attached as it stands; no new chat is made in its place.
  EXPECT_EQ(opened.error().text(), "attach: nosession no session nope");
}

TEST_F(TuiLive, ServiceCalls) {
  // Off until seeded: empty answers, no error; mail off.
  auto people = b_->People(ctx_);
  ASSERT_TRUE(people) << people.error().text();
  EXPECT_TRUE(people->empty());
  auto mail = b_->MailOn(ctx_);
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->first);
  auto now = std::chrono::system_clock::now();
  auto cal = b_->Calendar(ctx_, now, now + 24h * 8);
  ASSERT_TRUE(cal);
  EXPECT_TRUE(cal->empty());

  post("/_dev/tui", {{"pods", {{{"people", {{{"id", "u1"}, {"name", "Ann"}, {"online", true}}}}}}},
                     {"mail", {{"on", false}, {"address", "me@x"}}},
                     {"cal", {{{"key", "e"}, {"title", "T"}, {"date", localDate(now)}}}}});
  EXPECT_EQ(b_->People(ctx_)->at(0).Name, "Ann");
  EXPECT_FALSE(b_->MailOn(ctx_)->first);  // a service that says off is off
  // The answer carries no "on" here, and mail counts as on; only an explicit false turns it off.
  // The box is called "a&b" so that its name must be escaped in the query.
  post("/_dev/tui", {{"mail", {{"address", "me@x"}, {"boxes", {{"a&b", {{{"id", "t"}}}}}}}}});
  auto on = b_->MailOn(ctx_);
  EXPECT_TRUE(on->first);
  EXPECT_EQ(on->second, "me@x");
  EXPECT_EQ(b_->MailThreads(ctx_, "a&b")->size(), 1u);
  EXPECT_EQ(b_->Calendar(ctx_, now, now + 24h * 8)->at(0).Title, "T");

  auto chat = b_->DM(ctx_, "u1");
  ASSERT_TRUE(chat) << chat.error().text();
  ASSERT_FALSE(b_->Send(ctx_, *chat, "hello"));
  auto msgs = b_->Messages(ctx_, *chat, 0, false);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->at(0).Body, "hello");
  // The empty last argument is the reply id. It must be left out of the request, which the check
  // on reply_to at the end confirms.
  ASSERT_FALSE(b_->MailSend(ctx_, {"a@x"}, "S", "T", ""));

  // Prefs: an unknown key survives a save.
  post("/_dev/session-prefs", {{"pins", {"s1"}}, {"odd", {{"k", 1}}}});
  auto [prefs, err] = b_->Prefs(ctx_);
  ASSERT_FALSE(err) << err.text();
  prefs.Pins.push_back("s2");
  ASSERT_FALSE(b_->SavePrefs(ctx_, prefs));
  auto [back, err2] = b_->Prefs(ctx_);
  EXPECT_EQ(back.Pins, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(back.raw["odd"], json::parse(R"({"k":1})"));

  auto theme = b_->Theme(ctx_, "amber", "");
  ASSERT_TRUE(theme) << theme.error().text();
  EXPECT_EQ(theme->Name, "Amber");
  EXPECT_EQ(b_->Theme(ctx_, "", "odd").error().text(), "theme: bad_scheme");

  // The log shows the queries as sent.
  auto log = svc_->log();
  ASSERT_TRUE(log);
  bool escaped = false, zoned = false;
  for (auto& e : *log) {
    std::string path = e["path"];
    // A bare & would end the parameter early, and the service would look for a box named "a".
    if (path == "/api/mail/threads?box=a%26b&n=50") escaped = true;
    // The range is sent as local dates, not UTC ones. Only the start is compared.
    if (base::hasPrefix(path, "/api/cal?from=" + localDate(now) + "&to=")) zoned = true;
  }
  EXPECT_TRUE(escaped);
  EXPECT_TRUE(zoned);
  auto send = svc_->get("/_dev/tui");
  json sent = json::parse(send->body)["sent"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("reply_to"));
  EXPECT_FALSE(sent[0]["nonce"].get<std::string>().empty());
}

TEST_F(TuiLive, AMailThreadOverOneMebibyteIsAnError) {
  // 1,100,000 characters of text exceed the 1,048,576 bytes of one MiB before the JSON around them
  // is counted.
  json big = {{"id", "t9"}, {"messages", {{{"id", "m1"}, {"text", std::string(1100000, 'x')}}}}};
  post("/_dev/tui", {{"mail", {{"on", true}, {"threads", {{"t9", big}}}}}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = b_->MailThread(base::Context::background(), "t9");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("larger than 1 MiB"), std::string::npos) << r.error().text();
  // The refusal has to come promptly, not by way of a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(TuiLive, ClosingADirectMessageTabEndsItsLongPollAtOnce) {
  post("/_dev/tui", {{"pods", json::array({{{"people", {{{"id", "p1"}, {"name", "Ada"}, {"active", true}}}}}})}});
  // No event loop runs here: the test takes actions from app->post and runs them itself.
  auto app = newTUIApp(ctx_, *b_, 100, 30, colorTrue);
  app->openDM(tuiPerson{"p1", "Ada"});
  // The loop's part: the chat's id, then the first fetch; the waiting fetch goes out after it.
  for (int applied = 0; applied < 2;) {
    // Each wait gets its own 30 second limit, so a conversation that does not open fails the test
    // instead of hanging it.
    auto [c, cancel] = base::withTimeout(ctx_, 30s);
    auto act = app->post->recv(c);
    ASSERT_TRUE(act) << "the conversation did not open";
    (*act)();
    applied++;
  }
  ASSERT_EQ(app->tabs.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  app->closeTab(0);
  // The cancelled poll hands its answer over at once, not when the service's 25 s wait ends.
  auto [c, cancel] = base::withTimeout(ctx_, 15s);
  EXPECT_TRUE(app->post->recv(c));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

}  // namespace
}  // namespace vxm
