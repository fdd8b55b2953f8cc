// The pane's raw JSON readers and the page-line re-encoder on the inputs that break naive ones:
// nested keys, escapes cut at the buffer's end, surrogates, deep nesting, repeated keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

using namespace agents;

// Runs the readers, the link and the page's message handler on small inputs and compares results
// whole. Tests with several inputs keep them in a local table, loop over it and print the failing
// input. Page requests pass through page_does, which turns on recording, sends one message and
// returns the effects as text, so no browser or clipboard is touched. The link tests lean on
// process-wide state: the environment, which must be reloaded after a change, and a helper that is
// assumed not to be running.
TEST(AgentsJson, GetFindsTopLevelKeysOnly) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;  // the value's start, or null
  } cases[] = {
      {R"({"a":{"b":1},"b":2})", "b", "2}"},
      {R"({"a":{"b":1}})", "b", nullptr},
      {R"(  {"x":"a\"b","y":[1,{"y":3}],"z":true})", "z", "true}"},
      {R"({"s":"{\"k\":1}","k":5})", "k", "5}"},
      {R"([{"a":1}])", "a", nullptr},
      {R"({"a":1)", "b", nullptr},
      {"not json", "a", nullptr},
  };
  for (const Case& c : cases) {
    const char* v = j_get(c.text, c.key);
    // An unexpected null ends the whole test here, so later rows do not run; an unexpected match
    // is recorded and the loop goes on.
    if (!c.want) EXPECT_EQ(v, nullptr) << c.text;
    else ASSERT_NE(v, nullptr) << c.text;
    // j_get returns a pointer into the text, not a cut-out value, so the expected string runs to
    // the end of the input: key "b" in the first row gives "2}", closing brace included.
    if (c.want && v) EXPECT_STREQ(v, c.want) << c.text;
  }
}

TEST(AgentsJson, ALinesKindIsItsOwnTopLevelT) {
  const struct {
    const char* line;
    const char* kind;
  } cases[] = {
      {R"({"t":"hx.call","id":"1"})", "hx.call"},
      {R"({"t":"ok","x":{"t":"h.xd.ls"}})", "ok"},
      {R"({"x":{"t":"xd.call"}})", ""},
      {R"({"s":"\"t\":\"xd.call\"","t":"ok"})", "ok"},
      {R"([{"t":"xd.call"}])", ""},
      {R"({"t":5,"u":{"t":"hx.call"}})", ""},
      {R"({"t":"xd.call")", ""},
      {R"({"t":"x\u002ey"})", "x.y"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_kind(c.line), c.kind) << c.line;
}

TEST(AgentsJson, StrDecodesAndCutsWholeCharacters) {
  struct Case {
    const char* value;
    size_t size;
    std::string want;
  } cases[] = {
      {R"("a\nb\tc")", 100, "a\nb\tc"},
      {R"("\ud83d\ude00")", 100, "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", 100, "\xEF\xBF\xBDx"},
      {R"("\u0000")", 100, "\xEF\xBF\xBD"},
      {R"("ab\u00e9")", 4, "ab"},   // the escaped character does not fit: left out whole
      {"\"ab\xC3\xA9\"", 4, "ab"},  // a raw one is not cut either
      {R"("a\bb\f")", 100, "ab"},
      {R"("\/\q")", 100, "/q"},
      {"5", 100, ""},
      {"\"x\\u}", 100, "x"},  // the text ends inside an escape: nothing read past its end
  };
  for (const Case& c : cases) EXPECT_EQ(j_str(c.value, c.size), c.want) << c.value;
}

TEST(AgentsJson, SkipAndAtSurviveDeepAndBrokenInput) {
  std::string deep(10000, '[');
  EXPECT_EQ(j_skip(deep.c_str()), nullptr);
  deep += std::string(10000, ']');
  // Taken after the append, since growing the string may move its buffer. For 10000 closed levels
  // the result is the position just past the value, here the terminating NUL.
  const char* end = j_skip(deep.c_str());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, 0);
  const char* arr = R"([1,"x,]",{"a":[2]},null])";
  // Indexes start at 0, and commas or brackets inside a string or a nested value do not separate
  // elements: element 1 is "x,]" and element 3 is null. An index past the end gives a null
  // pointer.
  EXPECT_STREQ(j_at(arr, 1), R"("x,]",{"a":[2]},null])");
  EXPECT_STREQ(j_at(arr, 3), "null]");
  EXPECT_EQ(j_at(arr, 4), nullptr);
  EXPECT_EQ(j_at("[]", 0), nullptr);
  // A number above the reader's limit comes back as that limit, 9000000000000000, not as the
  // default 0 and not exactly.
  EXPECT_EQ(j_num(j_get(R"({"tab":9007199254740992})", "tab"), 0), 9000000000000000LL);
}

TEST(AgentsJson, ReencodeRenamesAndRefusesWhatIsNotOneObject) {
  // The new "t" is written first and the old one dropped, so "id" moves to second place while the
  // other members keep their order and text.
  EXPECT_EQ(reencode(R"({"id":"c-1","t":"hx.call","args":{"x":[1,"<b>"]}})", "h.hx.call"),
            R"({"t":"h.hx.call","id":"c-1","args":{"x":[1,"<b>"]}})");
  // Repeated keys are refused at any depth, as shown by the nested "k". Unlike j_str, which
  // replaces a lone surrogate, the re-encoder refuses the whole line, as it does for raw bytes
  // that are not UTF-8.
  for (const char* bad : {R"({"t":"hx.call","id":1,"id":2})", R"({"t":"hx.call","a":{"k":1,"k":2}})",
                          R"({"t":"hx.call","s":"\ud800"})", "[1]", "{\"t\":\"hx.call\",\"s\":\"\xff\"}", "{"})
    EXPECT_EQ(reencode(bad, "h.hx.call"), "") << bad;
  // The string alone holds 1048576 letters; an oversized line is refused whole, not shortened.
  std::string big = R"({"t":"hx.call","s":")" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(reencode(big, "h.hx.call"), "");
}

TEST(AgentsJson, LiveNamesCountAndJoin) {
  std::string names;
  // The count covers the six live tabs, but the text names the first four and then says "and
  // more". The third has no title, so its provider is used.
  EXPECT_EQ(hx_live_names(R"({"tabs":[{"title":"A","live":true},{"title":"B","live":true},{"provider":"c","live":true},
    {"title":"D","live":true},{"title":"E","live":true},{"title":"F","live":true}]})",
                          names, 400),
            6);
  EXPECT_EQ(names, "A, B, c, D, and more");
  // The same string is passed again on purpose: with no tabs the call must empty it, or the names
  // from the call before would remain.
  EXPECT_EQ(hx_live_names(R"({"t":"h.state"})", names, 400), 0);
  EXPECT_EQ(names, "");
}

TEST(AgentsLink, SwitchReadsOnlyALeadingOne) {
  struct Case {
    const char* value;  // null: unset
    int on;
  } cases[] = {{nullptr, 1}, {"1", 1}, {"10", 1}, {"0", 0}, {"", 0}, {"yes", 0}};
  for (const Case& c : cases) {
    if (c.value) plat_setenv("VEXMOOR_DESK_AGENTS", c.value);
    else unsetenv("VEXMOOR_DESK_AGENTS");
    // The switch follows the environment as last loaded, so each change needs a reload before it
    // is checked. Unset means on, yet set to an empty value means off.
    desk_env_reload();
    EXPECT_EQ(desk_agents_on(), c.on) << (c.value ? c.value : "unset");
  }
  // The last row leaves "yes", which reads as off; without this the setting would carry over into
  // later tests in the same process.
  unsetenv("VEXMOOR_DESK_AGENTS");
  desk_env_reload();
}

TEST(AgentsLink, NoHelperMeansNothingSentAndNothingStarted) {
  // pid 0 for an ended pane with no helper running: no start, no line.
  desk_agents_kid("pane1", 0);
  // Checked after the pane's end was reported, which is the step that might have started a helper.
  EXPECT_FALSE(helper_runs());
  EXPECT_EQ(write_raw("{\"t\":\"h.wake\"}"), 0);
}

// What each request of the Agents page would do, in the page's test mode.
std::string page_does(const std::string& msg) {
  std::string log;
  agents::page_test_record(&log);
  agents::desk_agents_message(msg.c_str());
  // Recording is switched off before returning, because the recorder holds a pointer to this
  // function's string.
  agents::page_test_record(nullptr);
  return log;
}

TEST(AgentsPage, RequestsDoWhatTheTableSaysAndRefuseTheRest) {
  const struct {
    // The raw strings use the delimiter j because a message can contain )" itself, as the alert(1)
    // row does, which would end a plain raw string early.
    const char* msg;
    const char* want;
  } cases[] = {
      {R"j({"t":"agents.open","url":"https://example.com/a?b=1"})j", "open https://example.com/a?b=1\n"},
      {R"j({"t":"agents.open","url":"javascript:alert(1)"})j", ""},
      {R"j({"t":"agents.open","url":"http://example.com/"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/\"onload"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/'x"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/a b"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/<x>"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/\\x"})j", ""},
      {R"j({"t":"agents.open","url":"https://example.com/\nx"})j", ""},
      {R"j({"t":"agents.copy","text":"abc"})j", "copy abc\n"},
      {R"j({"t":"agents.copy","text":"a\nb"})j", ""},
      {R"j({"t":"agents.copy","text":"a\rb"})j", ""},
      {R"j({"t":"agents.copy","text":""})j", ""},
      {R"j({"t":"agents.show","tab":3})j", "show 3\n"},
      {R"j({"t":"agents.show","tab":0})j", ""},
      {R"j({"t":"agents.show","tab":-3})j", ""},
      {R"j({"t":"agents.show","tab":"x"})j", ""},
      {R"j({"t":"agents.show","tab":"3"})j", ""},
      {R"j({"t":"agents.back"})j", "back \n"},
      {R"j({"t":"agents.loginitem","on":true})j", "login 1\nreply {\"t\":\"agents.loginitem\",\"state\":-1}\n"},
      {R"j({"t":"agents.loginitem","on":false})j", "login 0\nreply {\"t\":\"agents.loginitem\",\"state\":-1}\n"},
      {R"j({"t":"agents.loginitem"})j", "login 2\nreply {\"t\":\"agents.loginitem\",\"state\":-1}\n"},
      {R"j({"t":"agents.paste","tab":4})j", "paste 4\nreply {\"t\":\"agents.pasted\",\"tab\":4,\"text\":\"\"}\n"},
      {R"j({"t":"agents.panehot","on":true})j", "reply {\"t\":\"agents.panehot\",\"on\":true}\n"},
      {R"j({"t":"agents.runs.ask","key":"p/1"})j", "main {\"t\":\"runs.ask\",\"key\":\"p/1\"}\n"},
      {R"j({"t":"agents.runs.open","key":""})j", ""},
      {R"j({"t":"agents.web","op":"hello"})j", ""},
      {R"j({"t":"rc.left"})j", "rc rc.left\n"},
      {R"j({"t":"h.tab.in","tab":4,"b64":"aGkN"})j", "host {\"t\":\"h.tab.in\",\"tab\":4,\"b64\":\"aGkN\"}\n"},
      {R"j({ "t" : "h.sessions" })j", "host {\"t\":\"h.sessions\"}\n"},
      {R"j({"t":"h.tab.in","tab":4,"tab":5})j", ""},
      {R"j({"t":"h.kid","name":"pane1","pid":1})j", ""},
      {R"j({"t":"h.account","account":"x"})j", ""},
      {R"j({"t":"h.hx.call","id":"1"})j", ""},
      {R"j({"t":"native.confirmed","rid":1,"ok":true})j", ""},
      {R"j({"t":"agents.openx","url":"https://example.com/"})j", ""},
      {R"j({"t":"agents.bug.x"})j", ""},
      {R"j(["agents.back"])j", ""},
      {R"j({"t":"agents.back0123456789012345678901234"})j", ""},
      {"", ""},
  };
  // Each effect is one line ending in a newline, and "" means that neither an effect nor a reply
  // was recorded. Lines for the host are written anew, so the spaces in the h.sessions row
  // disappear and the repeated "tab" is refused. An "h." prefix alone is not enough: h.kid,
  // h.account and h.hx.call do nothing.
  for (const auto& c : cases) EXPECT_EQ(page_does(c.msg), c.want) << c.msg;
}

TEST(AgentsPage, BugReportsKeepOnlyIdCharacters) {
  std::string log = page_does(R"j({"t":"agents.bug","provider":"claude","sid":"s 1;rm","title":"a \"q\""})j");
  EXPECT_NE(log.find("\"screen\":\"agents-session-menu\""), std::string::npos) << log;
  // An id with a character outside the permitted ones is emptied, not filtered: "s 1;rm" becomes
  // "" and not "s1rm". The title is free text, so it is kept and escaped.
  EXPECT_NE(log.find("\"provider\":\"claude\",\"sid\":\"\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"title\":\"a \\\"q\\\"\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"agentTab\":0"), std::string::npos) << log;
}

TEST(AgentsPage, OnlyThePageItselfSpeaks) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"vxm-agents://agents/", true},
      {"vxm-agents://agents/index.html", true},
      {"vxm-agents://agents/#x", true},
      {"vxm-agents://agents/index.html#x", true},
      {"vxm-agents://agents/index.htm", false},
      {"vxm-agents://agents/?a", false},
      {"vxm-agents://agents/x.html", false},
      {"vxm-agents://agents/index.html?a", false},
      {"http://agents/", false},
      {"https://agents/index.html", false},
      {"vxm-agents://other/", false},
      {"about:srcdoc", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fragment after the page's address is accepted but a query is not. The message rule and the
    // navigation rule must agree on every row.
    EXPECT_EQ(agents::desk_agents_message_allowed(c.url), c.ok) << c.url;
    EXPECT_EQ(agents::desk_agents_nav(c.url), c.ok) << c.url;
  }
  EXPECT_FALSE(agents::desk_agents_message_allowed(nullptr));
}

TEST(AgentsPage, UriListsGiveQuotedLocalPathsAndLeaveOutOddNames) {
  const struct {
    const char* list;
    const char* want;
  } cases[] = {
      {"file:///tmp/a.txt\r\nfile:///tmp/b%20c.png\r\n", "\"/tmp/a.txt\" \"/tmp/b c.png\" "},
      {"file:///tmp/a.txt", "\"/tmp/a.txt\" "},
      {"# a comment\nfile:///tmp/x\n", "\"/tmp/x\" "},
      {"file:///tmp/q%22uote\r\nfile:///tmp/ok\r\n", "\"/tmp/ok\" "},
      {"file:///tmp/line%0Aend\r\nfile:///tmp/tab%09x\r\nfile:///tmp/del%7F\r\n", ""},
      {"file://localhost/tmp/l\r\n", "\"/tmp/l\" "},
      {"file://elsewhere/tmp/x\r\n", ""},
      {"https://example.com/x\r\n", ""},
      {"/tmp/plain\r\n", ""},
      {"file:///tmp/caf%C3%A9\r\n", "\"/tmp/caf\xC3\xA9\" "},
      {"\r\n\r\n", ""},
      {"", ""},
  };
  // Names are judged after percent-decoding: %22 becomes a quote that would end the quoted path
  // early, so that file is left out while its neighbour stays. Each path is followed by a space,
  // so several can be joined as they are.
  for (const auto& c : cases) EXPECT_EQ(plat_uri_list_paths(c.list), c.want) << c.list;
}
