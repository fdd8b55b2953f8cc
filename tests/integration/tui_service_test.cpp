// `vxm theme` against the devservice, and the routes and box frames the full-screen client
// reads: the pod, mail, the calendar, and the session rows and step replay of the box.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "service_fixture.h"

namespace vxmtest {
namespace {

// The log keeps growing through a test, so callers compare sizes across commands (1, 2, 3) or
// check entries by index in the order the requests were made.
std::vector<json> themeRequests(DevService& svc) { return logged(svc, "/api/theme"); }

TEST(TuiTheme, ReadsAndChangesTheAccountTheme) {
  auto w = startDevWorld("vxa_test_token");
  auto r = w.env->vxm({"theme"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Theme: Frost, Auto (each device's light or dark)\n"
            "  vxm theme ID [auto|day|night]    change it (vxm theme list: the themes)\n");
  // A plain read costs exactly one GET. The counts below build on this one, so a command added
  // above would shift every index that follows.
  auto reqs = themeRequests(*w.svc);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");

  auto night = w.env->vxm({"theme", "NIGHT"});
  ASSERT_EQ(night.exit.code, 0) << night.err;
  EXPECT_EQ(night.out, "Theme: Frost, Night\nEvery app signed in to your account follows it now.\n");
  reqs = themeRequests(*w.svc);
  // One more entry means the change was a single PUT with no read before or after it; the name
  // Frost in the output therefore needed no request of its own.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["method"], "PUT");
  // NIGHT is taken in any case and sent as the scheme "dark". The body has no theme key, so
  // changing day or night leaves the chosen theme alone.
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>()), json::parse(R"({"scheme":"dark"})"));

  // An id, a scheme word, list and --json combine in one command. Both settings travel in one PUT,
  // with auto sent as "system", and the log grows only from 2 to 3.
  auto js = w.env->vxm({"theme", "frost", "auto", "list", "--json"});
  ASSERT_EQ(js.exit.code, 0) << js.err;
  reqs = themeRequests(*w.svc);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>()), json::parse(R"({"scheme":"system","theme":"frost"})"));
  // One newline and no space anywhere mean compact JSON on a single line, which a script can read
  // line by line.
  ASSERT_EQ(std::count(js.out.begin(), js.out.end(), '\n'), 1) << js.out;
  EXPECT_EQ(js.out.find(' '), std::string::npos) << js.out;
  json v = json::parse(js.out);
  std::vector<std::string> keys;
  // The plain json type sorts its keys, which would hide the order they were printed in;
  // ordered_json keeps it, so the comparison below also pins the order of the fields.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(js.out);
  for (auto& [k, _] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "scheme", "name", "at", "themes"}));
  EXPECT_EQ(v["scheme"], "system");
  EXPECT_GT(v["at"].get<int64_t>(), 0);

  auto list = w.env->vxm({"theme", "list"});
  // The newlines at both ends of the needle pin the whole line: an extra theme, a missing one or
  // another order fails.
  EXPECT_NE(list.out.find("\n  themes: frost, amber, lourmarin, lilies, riso, paper, graphite\n"), std::string::npos)
      << list.out;

  // A service that offers no list gives [] in JSON, never null.
  admin(*w.svc, "/_dev/tui", {{"theme", {{"themes", nullptr}}}});
  EXPECT_EQ(json::parse(w.env->vxm({"theme", "--json"}).out)["themes"], json::array());
}

TEST(TuiTheme, RefusalsAndSignIn) {
  auto w = startDevWorld("vxa_test_token");
  auto two = w.env->vxm({"theme", "frost", "amber"});
  EXPECT_EQ(two.exit.code, 1);
  EXPECT_EQ(two.err, "vxm: theme: one theme and auto, day or night, not \"amber\"\n");
  // The second theme name is refused from the arguments alone, before the service is asked.
  EXPECT_TRUE(themeRequests(*w.svc).empty());

  auto unknown = w.env->vxm({"theme", "mauve"});
  EXPECT_EQ(unknown.exit.code, 1);
  EXPECT_EQ(unknown.err, "vxm: theme: unknown_theme\n");

  admin(*w.svc, "/_dev/fail", {{"path", "/api/theme"}, {"status", 401}});
  // Taken after the unknown id was tried, because that command may have left entries of its own in
  // the log.
  size_t before = themeRequests(*w.svc).size();
  auto refused = w.env->vxm({"theme"});
  EXPECT_EQ(refused.exit.code, 3) << refused.err;
  // A 401 gives exit code 3 after one request, so a refused token is not tried again.
  EXPECT_EQ(themeRequests(*w.svc).size(), before + 1);

  w.env->unset("VEXMOOR_TOKEN");
  auto none = w.env->vxm({"theme"});
  EXPECT_EQ(none.exit.code, 3) << none.err;
  // Without a token the exit code is the same 3, but the count stays at before + 1: the command
  // stops before sending anything.
  EXPECT_EQ(themeRequests(*w.svc).size(), before + 1);
}

TEST(TuiTheme, GeneralHelpLine) {
  auto w = startDevWorld("vxa_test_token");
  auto r = w.env->vxm({"help"});
  EXPECT_NE(r.out.find("  vxm theme [list|ID] [auto|day|night]\n"
                       "                              the colours of every app on your account (vxm theme list)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(w.env->vxm({"theme", "--help"}).out.find("vxm theme [list|ID] [auto|day|night]"), std::string::npos);
}

TEST(TuiBox, SessionRowsAndStepReplayThroughPipe) {
  auto w = startDevWorld("vxa_test_token");
  // s2 carries the optional fields and s1 has none of them, so one LIST shows both forms of a row.
  // list_extra adds a line that is not a session.
  admin(*w.svc, "/_dev/box",
        {{"chats",
          {{{"id", "s1"}, {"name", "main"}, {"title", "T"}},
           {{"id", "s2"}, {"name", "kid"}, {"parent", "s1"}, {"fork_of", "s9"}, {"termq", 3}}}},
         {"list_extra", "NOTE"}});
  // The steps must be queued before the pipe runs, since the TURN sent there is what plays them.
  admin(*w.svc, "/_dev/box/turns",
        {{"chat", "s1"},
         {"steps",
          {{{"kind", "step"}, {"payload", R"({"type":"tool","name":"Read","input":" a.txt "})"}},
           {{"kind", "text"}, {"payload", "done"}},
           {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}}}});
  // TURN is followed by exactly len bytes of payload: "hi" is 2 bytes and needs no newline after
  // it.
  auto r = w.env->vxm({"pipe"}, "HELLO proto=1 client=vxm-tui\nLIST\nATTACH id=s1\nTURN len=2\nhi");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  // n counts every line of the list, not just sessions: two chats and the NOTE make 3.
  EXPECT_NE(r.out.find("OK n=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE note=not%20a%20session\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SESSION id=s2 "), std::string::npos);
  EXPECT_NE(r.out.find(" parent=s1 fork_of=s9 termq=3\n"), std::string::npos) << r.out;
  // The row of s1 still prints all three fields, empty or 0, so a reader can rely on them being
  // there.
  EXPECT_NE(r.out.find(" parent= fork_of= termq=0\n"), std::string::npos) << r.out;

  // A later attach with steps=1 replays the turn's events as they were sent, the step included.
  auto again = w.env->vxm({"pipe"}, "HELLO proto=1 client=vxm-tui\nATTACH id=s1 steps=1\n");
  ASSERT_EQ(again.exit.code, 0) << again.err;
  size_t step = again.out.find("EVENT kind=step len=");
  size_t end = again.out.find("EVENT kind=replay-end");
  EXPECT_NE(step, std::string::npos) << again.out;
  // The step has to come before replay-end, which separates the replayed events from live ones.
  EXPECT_LT(step, end);
  EXPECT_NE(again.out.find("\"name\":\"Read\""), std::string::npos);
  // Without steps=1 the replay stays the condensed one.
  auto plain = w.env->vxm({"pipe"}, "HELLO proto=1 client=t\nATTACH id=s1\n");
  EXPECT_EQ(plain.out.find("kind=step"), std::string::npos) << plain.out;
}

TEST(TuiService, PodMailAndCalendarAreOffUntilSeeded) {
  auto w = startDevWorld("vxa_test_token");
  // These requests go straight to the devservice's port without running vxm, so the test pins the
  // routes themselves.
  HttpClient http(w.svc->port());
  auto get = [&](const std::string& path) { return http.request("GET", path, "", {{"Authorization", "Bearer t"}}); };
  auto post = [&](const std::string& path, const json& body) {
    return http.request("POST", path, body.dump(), {{"Authorization", "Bearer t"}});
  };
  for (const char* path :
       {"/api/pod", "/api/mail/me", "/api/mail/threads?box=inbox&n=50", "/api/cal?from=2026-03-01&to=2026-03-09"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  json thread = {
      {"id", "t1"},
      {"subject", "Hi"},
      {"me", "me@x"},
      {"messages", {{{"id", "m1"}, {"dir", "in"}, {"from", {{"n", "Ann"}, {"a", "ann@x"}}}, {"text", "hello"}}}}};
  // The inbox row and the full thread are seeded separately and belong together through the id t1.
  // The calendar entries are chosen around the edges of the ranges asked for below.
  admin(*w.svc, "/_dev/tui",
        {{"pods", {{{"people", {{{"id", "u1"}, {"name", "Ann"}, {"handle", "ann"}, {"online", true}}}}}}},
         {"mail",
          {{"on", true},
           {"address", "me@x"},
           {"boxes", {{"inbox", {{{"id", "t1"}, {"subject", "Hi"}, {"unread", true}}}}}},
           {"threads", {{"t1", thread}}}}},
         {"cal",
          {{{"key", "e1"}, {"title", "Standup"}, {"date", "2026-03-04"}},
           {{"key", "e2"}, {"title", "Later"}, {"date", "2026-04-01"}},
           // Timed events carry only their start: 2026-03-09 23:30 UTC is the 10th in Paris.
           {{"key", "e3"}, {"title", "Late call"}, {"start", 1773099000}, {"end", 1773100800}},
           {{"key", "e4"}, {"title", "Morning call"}, {"start", 1773046800}},
           {{"key", "e5"}, {"title", "Trip"}, {"all_day", true}, {"date", "2026-02-27"}, {"days", 3}},
           {{"key", "e6"}, {"title", "Ski week"}, {"all_day", true}, {"date", "2026-02-20"}, {"days", 3}},
           {{"key", "e7"}, {"title", "No day"}}}}});

  auto pod = get("/api/pod");
  ASSERT_TRUE(pod && pod->status == 200);
  EXPECT_EQ(json::parse(pod->body)["pods"][0]["people"][0]["handle"], "ann");
  auto dm = post("/api/pod/dm", {{"with", "u1"}});
  ASSERT_TRUE(dm && dm->status == 200) << (dm ? dm->body : "");
  std::string chat = json::parse(dm->body)["chat"];
  auto dm2 = post("/api/pod/dm", {{"with", "u1"}});
  EXPECT_EQ(json::parse(dm2->body)["chat"], chat);  // one direct chat per person
  auto sent = post("/api/social/chats/" + chat + "/messages", {{"body", "hey"}});
  EXPECT_EQ(sent->status, 200);
  auto msgs = get("/api/social/chats/" + chat + "/messages?after=0");
  EXPECT_EQ(json::parse(msgs->body)["messages"][0]["body"], "hey");

  auto me = get("/api/mail/me");
  EXPECT_EQ(json::parse(me->body), json::parse(R"({"on":true,"address":"me@x"})"));
  EXPECT_EQ(json::parse(get("/api/mail/threads?box=inbox&n=50")->body)["threads"][0]["id"], "t1");
  EXPECT_EQ(json::parse(get("/api/mail/thread/t1?html=0")->body)["messages"][0]["text"], "hello");
  EXPECT_EQ(get("/api/mail/thread/nope?html=0")->status, 404);

  auto act = post("/api/mail/act", {{"threads", {"t1"}}, {"op", "archive"}});
  EXPECT_EQ(act->status, 200);
  // Archiving moves the row: t1 leaves the inbox and appears under archive, a box that was not
  // seeded.
  EXPECT_TRUE(json::parse(get("/api/mail/threads?box=inbox&n=50")->body)["threads"].empty());
  EXPECT_EQ(json::parse(get("/api/mail/threads?box=archive&n=50")->body)["threads"][0]["id"], "t1");

  json send = {{"to", {"ann@x"}}, {"subject", "Re: Hi"}, {"text", "yes"}, {"nonce", "n1"}, {"reply_to", "m1"}};
  EXPECT_EQ(post("/api/mail/send", send)->status, 200);
  EXPECT_EQ(post("/api/mail/send", send)->status, 200);  // the same nonce: kept once
  auto full = json::parse(get("/api/mail/thread/t1?html=0")->body);
  // The reply joined t1 through reply_to m1. One message in and one out make 2; a second copy from
  // the repeated send would make 3.
  ASSERT_EQ(full["messages"].size(), 2u);
  EXPECT_EQ(full["messages"][1]["dir"], "out");
  // Posting an empty object changes nothing: the sent mail and the acts are still there when read
  // just below.
  auto state = admin(*w.svc, "/_dev/tui", json::object());
  (void)state;
  auto doc = json::parse(w.svc->get("/_dev/tui")->body);
  EXPECT_EQ(doc["sent"].size(), 1u);
  EXPECT_EQ(doc["acts"][0]["op"], "archive");

  // Only what touches the asked days: an all-day event by its days, a timed one by the day of
  // its start in the asked zone.
  auto keys = [&](const std::string& query) {
    // Keys are kept in the order of the answer, so the comparisons below check order as well as
    // membership. The expected lists follow the seeding order, not the dates: e5 begins first but
    // comes last.
    std::vector<std::string> v;
    json got = json::parse(get("/api/cal?" + query)->body);
    for (const auto& e : got["events"]) v.push_back(e["key"]);
    return v;
  };
  using Keys = std::vector<std::string>;
  // Both ends of the range count. e4 starts on the 9th at 10:00 in Paris and is in; e3 starts
  // there on the 10th at 00:30 and is out. e5 covers 27 and 28 February and 1 March, so its last
  // day touches the range, while e6 ends on 22 February. e7 has no day and is not listed.
  EXPECT_EQ(keys("from=2026-03-01&to=2026-03-09&tz=Europe%2FParis"), (Keys{"e1", "e4", "e5"}));
  // Without tz the day is taken in UTC, where e3 still starts on the 9th at 23:30.
  EXPECT_EQ(keys("from=2026-03-01&to=2026-03-09"), (Keys{"e1", "e3", "e4", "e5"}));
  EXPECT_EQ(keys("from=2026-03-10&to=2026-03-31&tz=Europe%2FParis"), (Keys{"e3"}));
  // An empty range between neighbours: e1 is on the 4th, one day before it, and e4 on the 9th, one
  // day after.
  EXPECT_EQ(keys("from=2026-03-05&to=2026-03-08"), (Keys{}));

  // The failure switches cover these routes too.
  admin(*w.svc, "/_dev/fail", {{"path", "/api/mail/"}, {"status", 503}});
  // The path given to the switch, "/api/mail/", also matches the longer "/api/mail/me". The
  // failure is used up by one request, so the same GET succeeds right after.
  EXPECT_EQ(get("/api/mail/me")->status, 503);
  EXPECT_EQ(get("/api/mail/me")->status, 200);
}

}  // namespace
}  // namespace vxmtest
