/*
 * Drives the event writer of a headless run through an in-memory buffer and reads the written
 * lines back as JSON. The tests follow the order of a real run: session and turn are set, steps
 * and a turn end are fed in, and result() closes with the exit code. Sequence numbers are the main
 * probe, because they show which events were counted even when nothing was written. The last two
 * tests leave the writer aside and check how turns are read from an input stream and how long
 * lines are refused.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "chat.h"
#include "core/exitcode.h"

namespace vxm {
namespace {

// Splits at line feeds, so text after the last one is left out: an event written without its line
// feed would be missing from the result. Parsing runs without exceptions, and a bad line is
// reported as a test failure.
std::vector<nlohmann::json> lines(const base::BufferWriter& w) {
  std::vector<nlohmann::json> out;
  std::string all = w.str();
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string l = all.substr(at, nl - at);
    auto v = nlohmann::json::parse(l, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << l;
    out.push_back(v);
  }
  return out;
}

TEST(Headless, AnEventThatGoesNowhereIsCountedButNeverBuilt) {
  // Text output (no writer) and the "json" form (only the result is written): a turn's
  // events, a whole reply among them, are numbered without being made into objects.
  auto w = std::make_shared<base::BufferWriter>();
  // The first round has no writer at all; the second has one but no streaming. Both must leave
  // `built` at 0, and they differ in whether a result would be written.
  for (std::shared_ptr<base::Writer> out : {std::shared_ptr<base::Writer>(), std::shared_ptr<base::Writer>(w)}) {
    headless h(out, false, false, 0);
    int built = 0;
    h.emitWith("assistant", "", [&](nlohmann::json&) { built++; });
    h.emitWith("turn_stats", "", [&](nlohmann::json&) { built++; });
    EXPECT_EQ(built, 0);
    EXPECT_FALSE(h.writesEvent("assistant"));
    EXPECT_EQ(h.writesEvent("result"), out != nullptr);
  }
  headless h(w, false, false, 0);
  // No assistant step came before, so turnEnd makes the assistant event itself: numbers 1 and 2 go
  // to it and turn_stats, 3 to the user event and 4 to the result.
  h.turnEnd({{"status", "ok"}}, std::string(1 << 20, 'r'));
  h.emit("user", "", {{"text", "x"}});
  EXPECT_EQ(h.result({}), 0);
  auto ev = lines(*w);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["seq"], 4);  // the assistant, turn_stats and user events were counted before it
  EXPECT_EQ(ev[0]["text"].get<std::string>().size(), size_t{1} << 20);
}

TEST(Headless, StreamNumbersEveryEventAndEndsWithTheResult) {
  auto w = std::make_shared<base::BufferWriter>();
  headless h(w, true, false, 0);
  h.emit("system", "init", {{"schema", "vxm-headless/1"}});
  h.setSession("s4");
  h.setAttached({"a.txt"});
  h.userEvent("hi <there>");
  h.setTurn(3);
  EXPECT_FALSE(h.step(R"({"type":"tool_use","name":"sh","input":"ls","seq":99})"));
  // With partial output off, step() returns before emit, so this payload takes no sequence number;
  // the numbers checked at the end depend on that.
  EXPECT_FALSE(h.step(R"({"type":"tool_output","text":"x"})"));  // partial off: counted, not written
  EXPECT_FALSE(h.step(R"({"type":"nope"})"));
  EXPECT_FALSE(h.step("not json"));
  // The values cover the number rules: the turn_ key beats the plain one, fractions are cut (12.9
  // to 12, 7.5 to 7) and "x" reads as 0.
  h.turnEnd({{"status", "ok"},
             {"turn_prompt_n", "10"},
             {"prompt_n", "99"},
             {"cache_n", "12.9"},
             {"predicted_n", "5"},
             {"predicted_ms", "7.5"},
             {"model", "m1"},
             {"requests", "x"}},
            "the reply");
  EXPECT_EQ(h.result({}), 0);

  // Escapes of the project's JSON rules reach the wire.
  EXPECT_NE(w->str().find("hi \\u003cthere\\u003e"), std::string::npos);
  auto ev = lines(*w);
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0]["type"], "system");
  EXPECT_EQ(ev[0]["subtype"], "init");
  // The init event was sent before setSession, so it has no id yet.
  EXPECT_TRUE(ev[0]["session_id"].is_null());
  EXPECT_EQ(ev[1]["type"], "user");
  EXPECT_EQ(ev[1]["session_id"], "s4");
  EXPECT_EQ(ev[1]["bytes"], 10);
  EXPECT_EQ(ev[1]["attachments"], nlohmann::json::array({"a.txt"}));
  EXPECT_EQ(ev[2]["type"], "tool_use");
  EXPECT_EQ(ev[2]["seq"], 99);  // a payload field replaces the envelope's
  EXPECT_EQ(ev[3]["type"], "assistant");
  EXPECT_EQ(ev[3]["text"], "the reply");
  EXPECT_EQ(ev[3]["turn"], 3);
  auto& st = ev[4];
  EXPECT_EQ(st["type"], "turn_stats");
  EXPECT_EQ(st["tokens"],
            (nlohmann::json{{"prefill", 10}, {"cache", 12}, {"decode", 5}, {"input", 22}, {"output", 5}}));
  EXPECT_EQ(st["wall_ms"]["decode"], 7);
  EXPECT_TRUE(st["reason"].is_null());
  EXPECT_EQ(st["model"], "m1");
  EXPECT_EQ(st["requests"], 0);
  EXPECT_EQ(st["tool_calls"], 1);
  auto& r = ev[5];
  EXPECT_EQ(r["type"], "result");
  EXPECT_EQ(r["subtype"], "success");
  EXPECT_EQ(r["exit_code"], 0);
  // One tool call plus one for the turn itself.
  EXPECT_EQ(r["num_turns"], 2);
  EXPECT_EQ(r["text"], "the reply");
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["usage"]["input_tokens"], 22);
  // Index 2 is left out because its payload replaced seq with 99. It still used up number 3, so
  // the assistant event after it has 4.
  for (size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(ev[i]["seq"], i + 1);
}

TEST(Headless, JsonFormWritesOnlyTheResult) {
  auto w = std::make_shared<base::BufferWriter>();
  headless h(w, false, false, 0);
  h.emit("system", "init", {});
  h.userEvent("hi");
  h.turnEnd({{"status", "ok"}}, "done");
  h.result({});
  auto ev = lines(*w);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "result");
  // Four events came before it unwritten: system, user, and the assistant and turn_stats events
  // from turnEnd.
  EXPECT_EQ(ev[0]["seq"], 5);
}

// Each row gives a limit, a number of tool calls, the keys of the turn's end and an error, then
// the exit code, subtype and error object they must lead to.
TEST(Headless, LimitsAndErrorsChooseTheExitCode) {
  struct tc {
    const char* what;
    int maxTurns;
    int toolUses;
    std::map<std::string, std::string> end;
    base::Error err;
    int code;
    std::string subtype;
    nlohmann::json error;
  };
  const tc cases[] = {
      {"over the limit",
       2,
       3,
       {{"status", "ok"}},
       {},
       4,
       "error_max_turns",
       {{"code", "max_turns"}, {"message", "max_turns"}, {"retryable", false}}},
      {"capped",
       0,
       0,
       {{"status", "ok"}, {"cap_end", "1"}},
       {},
       5,
       "error_timeout",
       {{"code", "timeout"}, {"message", "timeout"}, {"retryable", false}}},
      {"unreachable",
       0,
       0,
       {},
       coded(8, base::newError("no link")),
       8,
       "error_unreachable",
       {{"code", "unreachable"}, {"message", "no link"}, {"retryable", true}}},
      {"usage",
       0,
       0,
       {},
       errUsage("bad line"),
       2,
       "error_usage",
       {{"code", "usage"}, {"message", "bad line"}, {"retryable", false}}},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<base::BufferWriter>();
    headless h(w, true, false, c.maxTurns);
    bool cancel = false;
    // Keeps the answer of the last step: calls 1 and 2 of the first row return false, the third
    // returns true.
    for (int i = 0; i < c.toolUses; i++) cancel = h.step(R"({"type":"tool_use","name":"sh"})");
    if (c.toolUses) EXPECT_TRUE(cancel) << c.what;
    // Rows without end keys stand for a run that failed before a turn finished, so result() is
    // called directly.
    if (!c.end.empty()) h.turnEnd(c.end, "");
    EXPECT_EQ(h.result(c.err), c.code) << c.what;
    auto ev = lines(*w);
    auto& r = ev.back();
    EXPECT_EQ(r["subtype"], c.subtype) << c.what;
    EXPECT_EQ(r["error"], c.error) << c.what;
    EXPECT_EQ(r["is_error"], true);
    if (c.toolUses) {
      EXPECT_EQ(r["tool_calls"], 3);
      // Two tool_use events come first; the third call appears as this notice, yet tool_calls
      // above still says 3.
      EXPECT_EQ(ev[2]["type"], "notice");
      EXPECT_EQ(ev[2]["kind"], "max_turns");
      EXPECT_EQ(ev[2]["text"], "tool call 3 is over --max-turns 2; cancelling the turn");
    }
  }
}

TEST(Headless, StdinTurns) {
  // Holds an empty line, one of blanks with a carriage return, and a last line without a line
  // feed. The first two must be skipped and the last must still run.
  base::StringReader in("{\"type\":\"user\",\"text\":\"one\"}\n\n  \r\n{\"type\":\"user\",\"text\":\"two\"}");
  std::vector<std::string> got;
  EXPECT_FALSE(stdinTurns(in, [&](const std::string& t) {
    got.push_back(t);
    return base::Error();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

  base::StringReader bad("{\"type\":\"user\",\"text\":\"one\"}\n{\"type\":\"assistant\"}\n{\"type\":\"user\"}\n");
  got.clear();
  auto err = stdinTurns(bad, [&](const std::string& t) {
    got.push_back(t);
    return base::Error();
  });
  // The turn before the bad line has already run when the error comes, and the valid line after it
  // is not reached.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(exitCodeOf(err).first, 2);
  EXPECT_EQ(err.text(),
            "--input-format stream-json: each line is {\"type\":\"user\",\"text\":...}, not "
            "\"{\\\"type\\\":\\\"assistant\\\"}\"");

  // A turn's error stops the reading.
  base::StringReader two("{\"type\":\"user\"}\n{\"type\":\"user\"}\n");
  int n = 0;
  err = stdinTurns(two, [&](const std::string&) {
    n++;
    return base::newError("turn failed");
  });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(err.text(), "turn failed");
}

TEST(Headless, LineScannerBoundsLines) {
  // The first line is twice the limit. The error must come from next() itself, not as a shortened
  // line.
  base::StringReader in(std::string(100, 'x') + "\nok\n");
  lineScanner sc(in, 50);
  auto l = sc.next();
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::is(l.error(), errLineTooLong));
}

}  // namespace
}  // namespace vxm
