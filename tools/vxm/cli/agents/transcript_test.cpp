// Transcripts into session events: the line parsers as a table, and the reader on real files
// written by the test (a 20 MiB one among them).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "agents/agents.h"
#include "agents/transcript.h"
#include "base/json.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fixed time serves every call here that takes one, so the arguments are the same in each run.
const xdTime T0 = xdTime(std::chrono::seconds(1'800'000'000));

// One JSON object and a line break per event, so comparing one string checks number, order and
// fields together. No events give an empty string.
std::string eventsText(const std::vector<xdEvent>& evs) {
  std::string out;
  for (const auto& e : evs) out += base::jsonEncode(xdEventJSON(e)) + "\n";
  return out;
}

std::string reply(const std::string& text) {
  // The braces around the text part make "content" an array with one object in it. With one pair
  // fewer nlohmann would build a plain object, which parseClaude reads as no content.
  nlohmann::json j = {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  return base::jsonEncode(j, false, false);
}

TEST(Transcripts, ClaudeLines) {
  // Lengths at the limits: 4000 characters pass whole, 4001 lose one and set the cut mark, and 601
  // do the same against the 600 allowed for a tool result.
  const std::string a4000(4000, 'a'), a4001(4001, 'a'), r601(601, 'r');
  struct Case {
    // An empty want means the line gives no events. Among the rows, 12.7 output tokens come out as
    // 12, a thinking part gives nothing, and a queued command with no command mode passes while
    // one marked "bash" does not.
    std::string line, want;
  } cases[] = {
      {"not json", ""},
      {" {\"type\":\"user\"}", ""},
      {R"({"type":"user","message":{"content":"  fix the login page "}})", R"({"t":"user","text":"fix the login page"})"
                                                                           "\n"},
      {R"({"type":"user","message":{"content":" <command-name>x</command-name>"}})", ""},
      {R"({"type":"user","message":{"content":"<task-notification>done</task-notification>"}})",
       R"({"t":"bg","text":"\u003ctask-notification\u003edone\u003c/task-notification\u003e","source":"monitor"})"
       "\n"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<system-reminder>NOTE_from_root hi"}]}})",
       R"({"t":"bg","text":"\u003csystem-reminder\u003eNOTE_from_root hi","source":"note"})"
       "\n"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<system-reminder>go on"}]}})",
       R"({"t":"bg","text":"\u003csystem-reminder\u003ego on","source":"lane"})"
       "\n"},
      {R"({"type":"user","isSidechain":true,"message":{"content":"hi"}})", ""},
      {R"({"type":"user","isMeta":true,"message":{"content":"hi"}})", ""},
      {R"({"type":"assistant","message":{"content":"plain text is not read"}})", ""},
      {R"({"type":"assistant","message":{"usage":{"output_tokens":12.7},"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -l","description":"list"}}]}})",
       R"({"t":"usage","tokens":12})"
       "\n"
       R"({"t":"assistant","text":"ok"})"
       "\n"
       R"({"t":"tool","text":"ls -l","name":"Bash","tool_id":"t1"})"
       "\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"bad"},{"type":"image"}]}]}})",
       R"({"t":"result","text":"bad[image]","tool_id":"t1","error":true})"
       "\n"},
      {reply(a4000), R"({"t":"assistant","text":")" + a4000 + "\"}\n"},
      {reply(a4001), R"({"t":"assistant","text":")" + a4000 + "\",\"cut\":true}\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":")" + r601 + "\"}]}}",
       R"({"t":"result","text":")" + std::string(600, 'r') +
           R"(","tool_id":"t2","cut":true})"
           "\n"},
      {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"next please","origin":{"kind":"human"}}})",
       R"({"t":"user","text":"next please"})"
       "\n"},
      {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"x","origin":{"kind":"task"}}})", ""},
      {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"x","commandMode":"bash"}})", ""},
      {R"({"type":"attachment","attachment":{"type":"hook_additional_context","content":["NOTE from root","b"]}})",
       R"({"t":"bg","text":"NOTE from root\nb","source":"note"})"
       "\n"},
      {R"({"type":"attachment","attachment":{"type":"silent_turn_reminder","text":"keep going"}})",
       R"({"t":"bg","text":"keep going","source":"lane"})"
       "\n"},
  };
  // The line is printed on a failure, since the table has no other names for its rows.
  for (const auto& c : cases) EXPECT_EQ(eventsText(xdParseLine("claude", c.line)), c.want) << c.line;
}

TEST(Transcripts, CodexLinesAndSummaries) {
  // Not JSON, so it is summed up as an encoded string: the opening quote and 199 of the 300
  // letters fill the 200 characters allowed.
  const std::string longArg(300, 'z');
  struct Case {
    // The rows cover both ways a tool's output is wrapped, as an object with "content" and as JSON
    // text with "output", and end with an "event_msg" line whose payload would count in a
    // "response_item".
    std::string line, want;
  } cases[] = {
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<env>"}]}})",
       ""},
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"he"},{"text":"llo "}]}})",
       R"({"t":"assistant","text":"hello"})"
       "\n"},
      {R"({"type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":\"make test\"}"}})",
       R"({"t":"tool","text":"make test","name":"shell","tool_id":"c1"})"
       "\n"},
      {R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply","call_id":"c2","arguments":")" +
           longArg + "\"}}",
       R"({"t":"tool","text":"\")" + std::string(199, 'z') +
           R"(","name":"apply","tool_id":"c2"})"
           "\n"},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"{\"output\":\"ok\\n\"}"}})",
       R"({"t":"result","text":"ok","tool_id":"c1"})"
       "\n"},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":{"content":"done"}}})",
       R"({"t":"result","text":"done","tool_id":"c1"})"
       "\n"},
      {R"({"type":"event_msg","payload":{"type":"message","role":"assistant","content":[{"text":"x"}]}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(eventsText(xdParseLine("codex", c.line)), c.want) << c.line;

  // Text that fails to parse becomes a JSON null, for which the summary is empty.
  auto j = [](const char* s) { return base::jsonParse(s).value_or(nullptr); };
  // The empty command ends the search; the description is not used in its place.
  EXPECT_EQ(xdToolSummary("Bash", j(R"({"command":"","description":"d"})")), "");
  EXPECT_EQ(xdToolSummary("Bash", j(R"({"command":["git","status",3]})")), "git status");
  // "limit" is not among the keys looked for, so its place before the path makes no difference.
  EXPECT_EQ(xdToolSummary("Read", j(R"({"limit":3,"file_path":"/a"})")), "/a");
  // With no known key the whole input is shown. Its keys come out sorted, as nlohmann keeps
  // objects in key order by default, and the "<" is escaped.
  EXPECT_EQ(xdToolSummary("X", j(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(xdToolSummary("X", nullptr), "");
  EXPECT_EQ(xdToolSummary("AskUserQuestion", j(R"({"questions":[{"question":"A?"},{"question":"B?"}]})")), "A?\nB?");
}

TEST(Transcripts, LineTimes) {
  // 36 hex digits with no dash at all, which is enough: the pair test checks length and kind of
  // character only.
  const std::string u = "0123456789abcdef0123456789abcdef0123";
  EXPECT_EQ(xdLineTime(R"({"uuid":")" + u + R"(","timestamp":"2026-01-02T03:04:05.678Z","x":1})"),
            "2026-01-02T03:04:05.678Z");
  // 19 characters in all, 8 of them after the T, which lies within the 5 to 30 the pair allows.
  EXPECT_EQ(xdLineTime(R"({"uuid":")" + u + R"(","timestamp":"2026-01-02T03:04:05"})"), "2026-01-02T03:04:05");
  EXPECT_EQ(xdLineTime(R"({"timestamp":"2026-01-02T03:04:05"})"), "") << "19 characters without the pair";
  // With two keys and no pair, the last one is read; the first wouldn't pass anyway, as it doesn't
  // begin with "20".
  EXPECT_EQ(xdLineTime(R"({"timestamp":"1999-01-02T03:04:05.000Z","timestamp":"2026-01-02T03:04:05.000Z"})"),
            "2026-01-02T03:04:05.000Z");
  // A space where the T belongs makes the value no time.
  EXPECT_EQ(xdLineTime(R"({"timestamp":"2026-01-02 03:04:05.000Z"})"), "");
}

// Gives each test below a root folder to write transcripts in and points VEXMOOR_XD_DIR at a
// folder inside it.
class TranscriptFiles : public vxmtest::HomeWorld {
 protected:
  TranscriptFiles() : HomeWorld("vxm-transcripts-", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "VEXMOOR_XD_DIR"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
  }
  static void append(const std::string& path, const std::string& bytes) {
    // Binary mode keeps line breaks as the single byte given, so offsets are the same on all
    // platforms. The stream closes on return, so the bytes are in the file before the next read.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << bytes;
  }
};

// A first read of a big file skips the older part. Each line is a little over 100 KiB, so about
// 205 lines make up the 20 MiB, and the last 8 MiB hold 81 whole ones.
TEST_F(TranscriptFiles, LargeFirstReadStartsAtTheLastEightMiB) {
  std::string path = root + "/big.jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    const std::string line = reply(std::string(100 * 1024, 'w')) + "\n";
    for (int64_t size = 0; size < (20 << 20); size += static_cast<int64_t>(line.size())) f << line;
  }
  // Taken after the block above has closed its stream, so that everything written is counted.
  int64_t size = static_cast<int64_t>(fs::file_size(path));
  auto r = newXDAgent("claude", "s", "", "", T0);
  r->setTranscript(path, false);
  auto evs = r->eventsAfter(0, 0, T0);
  ASSERT_FALSE(evs.empty());
  // A reading that starts inside the file numbers its events from 1000001; the tests with small
  // files, read from their beginning, see 1.
  EXPECT_EQ(evs.front().Seq, 1000001);
  auto facts = r->reader();
  // hist is where the reading began and off is where it ended, here the end of the file.
  EXPECT_EQ(facts.hist, size - (8 << 20));
  EXPECT_EQ(facts.off, size);
  // The line cut at the start is dropped, so the events are the lines after it.
  int64_t lineLen = static_cast<int64_t>(reply(std::string(100 * 1024, 'w')).size()) + 1;
  // Whole-number division leaves out the cut line: 8 MiB over the line length is about 81.9, so 81
  // events are expected.
  EXPECT_EQ(static_cast<int64_t>(evs.size()), (size - facts.hist) / lineLen);
}

TEST_F(TranscriptFiles, ALineLongerThanAReadPieceIsReadWhole) {
  std::string path = root + "/long.jsonl";
  // The middle line carries 2.5 MiB of text. The short lines around it show that the reader
  // neither splits the long one nor loses its place after it.
  vxmtest::writeFile(path, reply("first") + "\n" + reply(std::string(5 << 19, 'x')) + "\n" + reply("last") + "\n");
  auto r = newXDAgent("claude", "s", "", "", T0);
  r->setTranscript(path, false);
  auto evs = r->eventsAfter(0, 0, T0);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Text, "first");
  // The text is read whole but kept to 4000 characters, so the event carries the cut mark.
  EXPECT_TRUE(evs[1].Cut);
  EXPECT_EQ(evs[1].Text.substr(0, 10), "xxxxxxxxxx");
  EXPECT_EQ(evs[2].Text, "last");
  EXPECT_EQ(evs[2].Seq, 3);
}

TEST_F(TranscriptFiles, IncrementalReadsKeepPartialLinesAndCharacters) {
  std::string path = root + "/t.jsonl";
  vxmtest::writeFile(path, reply("one") + "\n" + reply("two") + "\n");
  auto r = newXDAgent("claude", "s", "", "", T0);
  r->setTranscript(path, false);
  // Taken before the read, since it is this read's new events that must close it.
  xdWait sig = r->wait();
  EXPECT_EQ(eventsText(r->eventsAfter(0, 0, T0)), R"({"seq":1,"t":"assistant","text":"one"})"
                                                  "\n"
                                                  R"({"seq":2,"t":"assistant","text":"two"})"
                                                  "\n");
  // A closed signal stays closed, so the next step asks for a new one.
  EXPECT_TRUE(sig->closed());

  // A line whose end (and the middle of a two-byte character) is not written yet gives nothing.
  std::string line = reply("caf\u00e9 au lait");
  // find gives the first of the two bytes of the "é"; one more puts the cut between them.
  size_t cutAt = line.find("\u00e9") + 1;
  append(path, line.substr(0, cutAt));
  sig = r->wait();
  EXPECT_TRUE(r->eventsAfter(2, 0, T0).empty());
  // Half a line must not wake anyone who waits, as there is no event to fetch.
  EXPECT_FALSE(sig->closed());
  append(path, line.substr(cutAt));
  // The JSON is complete now, but a line counts only once its line break is there.
  EXPECT_TRUE(r->eventsAfter(2, 0, T0).empty());
  append(path, "\n");
  EXPECT_EQ(eventsText(r->eventsAfter(2, 0, T0)), "{\"seq\":3,\"t\":\"assistant\",\"text\":\"caf\u00e9 au lait\"}\n");
  EXPECT_TRUE(r->eventsAfter(3, 0, T0).empty());
  EXPECT_EQ(r->eventsAfter(1, 1, T0).size(), 1u);
  // Events 2 and 3 come after 1, and a limit of one keeps the newest, not the next.
  EXPECT_EQ(r->eventsAfter(1, 1, T0)[0].Seq, 3);

  // Usage lines only add to the turn's tokens.
  std::string usage = R"({"type":"assistant","message":{"usage":{"output_tokens":5},"content":[]}})";
  for (int i = 0; i < 10; i++) append(path, usage + "\n");
  // Token counts are not handed out as events; ten lines of 5 show up as 50 in the reader's total.
  EXPECT_TRUE(r->eventsAfter(3, 0, T0).empty());
  EXPECT_EQ(r->reader().tokens, 50);
}

// Of 4100 events the oldest 100 are let go, but numbers are not reassigned: the first one kept is
// 101 and still says "m101".
TEST_F(TranscriptFiles, KeepsTheLastFourThousandEvents) {
  std::string path = root + "/many.jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 1; i <= 4100; i++) f << reply("m" + std::to_string(i)) << "\n";
  }
  auto r = newXDAgent("codex", "s", "", "", T0);
  r->setTranscript(path, false);
  // Codex lines of another form give nothing; these Claude lines are read by the Claude parser.
  auto none = r->eventsAfter(0, 0, T0);
  EXPECT_TRUE(none.empty());
  auto c = newXDAgent("claude", "s", "", "", T0);
  c->setTranscript(path, false);
  auto all = c->eventsAfter(0, 0, T0);
  ASSERT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.front().Seq, 101);
  EXPECT_EQ(all.front().Text, "m101");
  EXPECT_EQ(all.back().Seq, 4100);
  // Asking after the last number gives nothing.
  EXPECT_EQ(c->eventsAfter(4100, 0, T0).size(), 0u);
  // Ten events follow 4090, and the limit of three leaves 4098 to 4100.
  EXPECT_EQ(c->eventsAfter(4090, 3, T0).front().Seq, 4098);
  EXPECT_EQ(c->Info(T0).Seq, 4100);
}

// Checks how a record finds its transcript when no path was set: by session id, with the work
// folder and the config folder where they are known.
TEST_F(TranscriptFiles, FindsTranscripts) {
  std::string cfg = root + "/cfg";
  std::string sid = "11111111-2222-4333-8444-555555555555";
  // The folder name is the work folder with the colon, the backslashes and the space each turned
  // into a dash: "C:\Work\my app" becomes "C--Work-my-app".
  std::string want = vxmtest::claudeTranscript(cfg, "C--Work-my-app", sid, {reply("hi")});
  // claudeTranscript writes under home/.claude; point the record at that folder.
  auto r = newXDAgent("claude", sid, "C:\\Work\\my app", cfg + "/.claude", T0);
  EXPECT_EQ(r->transcriptPath(), want);
  EXPECT_EQ(eventsText(r->eventsAfter(0, 0, T0)), R"({"seq":1,"t":"assistant","text":"hi"})"
                                                  "\n");
  // Finding the file also gives a time of last activity; the providers at the end, which find
  // none, report 0.
  EXPECT_GT(r->lastActive(T0), 0);
  // Without the work folder any project folder holding the session counts.
  EXPECT_EQ(newXDAgent("claude", sid, "", cfg + "/.claude", T0)->transcriptPath(), want);

  // The rollout is found by its id alone: the record gets neither a work folder nor a config
  // folder.
  std::string rollout = vxmtest::codexRollout(root + "/home", "abc", "/w", "do it");
  EXPECT_EQ(newXDAgent("codex", "abc", "", "", T0)->transcriptPath(), rollout);
  // For these providers the same id leads to no path, no events and no time, even with a rollout
  // named "abc" in the home folder.
  for (const char* p : {"grok", "gemini", "agy"}) {
    auto other = newXDAgent(p, "abc", "", "", T0);
    EXPECT_EQ(other->transcriptPath(), "") << p;
    EXPECT_TRUE(other->eventsAfter(0, 0, T0).empty()) << p;
    EXPECT_EQ(other->lastActive(T0), 0) << p;
  }
}

}  // namespace
}  // namespace vxm
