// Direct messages, mail, the calendar and settings in `vxm tui` as a person has them: a real
// pseudo terminal, the devservice behind it, keys typed and the screen read back through the
// headless screen model; what the service was asked is read from its log and its admin routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "harness/harness.h"
#include "harness/world.h"
#include "screen/termgrid.h"
#include "tui_pty.h"

namespace {

using json = nlohmann::json;
using tuipty::kWait;
using tuipty::screenOf;
using tuipty::waitUntil;
// One size for both the pseudo terminal and the screen model, which must agree for lines to break
// alike.
constexpr int kCols = 100, kRows = 30;
// What a terminal sends for the Down, Up and End keys.
constexpr std::string_view kDown = "\x1b[B", kUp = "\x1b[A", kEnd = "\x1b[F";

class TuiViews : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = vxmtest::startDevWorld("tui-token");
    ASSERT_TRUE(w_.env && w_.svc);
    w_.env->set("COLORTERM", "truecolor");
    // The tests work out their times with gmtime_r, so the client has to show UTC. The zone also
    // appears in the calendar request.
    w_.env->set("TZ", "UTC");
    // No test here creates conf/sub. The settings test relies on the client making the directories
    // when it first saves.
    cfg_ = w_.env->root() + "/conf/sub/tui.json";
    w_.env->set("VXM_TUI_CONFIG", cfg_);
  }

  void post(const std::string& target, const json& body) {
    auto r = w_.svc->post(target, body.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  // Null when the terminal cannot be started. The size is fixed here; the narrow test starts its
  // own terminal.
  std::unique_ptr<vxmtest::Child> start() {
    auto ch = w_.env->startPty(vxmtest::binPath("vxm"), {"tui"}, kCols, kRows);
    EXPECT_TRUE(ch) << ch.error().text();
    return ch ? std::move(*ch) : nullptr;
  }

  ::testing::AssertionResult shows(vxmtest::Child& ch, std::vector<std::string> texts,
                                   std::vector<std::string> absent = {}) {
    // waitShown gives an empty string on success and the reason otherwise. The texts have to be
    // shown and the absent ones gone.
    std::string fail = tuipty::waitShown([&] { return ch.out(); }, kCols, kRows, texts, absent);
    if (fail.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fail;
  }

  std::vector<json> logOf(const std::string& method, const std::string& path) {
    return tuipty::logOf(*w_.svc, method, path);
  }

  // write() returns an error, which is false when it went well. Nothing here waits for the client
  // to act on the keys; that is left to the next shows().
  void type(vxmtest::Child& ch, std::string_view text) { ASSERT_FALSE(ch.write(text)); }

  // The sidebar's selected row: the one marked at column 0.
  static std::string selectedRow(const std::string& screen) {
    // Goes line by line. The last line may lack a newline, so the end of the text closes it.
    for (size_t at = 0; at < screen.size();) {
      size_t end = screen.find('\n', at);
      if (end == std::string::npos) end = screen.size();
      std::string line = screen.substr(at, end - at);
      // Cut at the sidebar's border, so a label that also stands in the pane beside it does not
      // count. Without a border the whole line is returned.
      if (line.starts_with("▌")) return line.substr(0, line.find("│"));
      at = end + 1;
    }
    return {};
  }

  // Moves the sidebar's selection down to the row showing `label`.
  ::testing::AssertionResult selectSide(vxmtest::Child& ch, const std::string& label) {
    // It presses Down and nothing else, so the row must be at or below the current selection.
    // Sixty steps bound the search for a label that is not there.
    for (int i = 0; i < 60; i++) {
      std::string row = selectedRow(screenOf(ch.out(), kCols, kRows));
      // Checked before a key is sent, so a row already selected stays selected.
      if (row.find(label) != std::string::npos) return ::testing::AssertionSuccess();
      if (ch.write(kDown)) return ::testing::AssertionFailure() << "write";
      // Waits for the mark to move before the next Down, or the loop would press on against an old
      // screen and run past the label. Two neighbouring rows with the same text would look like a
      // selection that is stuck.
      if (!waitUntil([&] { return selectedRow(screenOf(ch.out(), kCols, kRows)) != row; }))
        return ::testing::AssertionFailure() << "the selection stays on " << row;
    }
    return ::testing::AssertionFailure() << "no row " << label;
  }

  // The paths in the order of the log, query strings included. If the log cannot be read the list
  // is empty, which callers that poll take as not yet.
  std::vector<std::string> pathsUnder(const std::string& method, const std::string& prefix) {
    std::vector<std::string> out;
    auto log = w_.svc->log();
    if (!log) return out;
    for (const auto& e : *log)
      if (e["method"] == method && e["path"].get<std::string>().starts_with(prefix)) out.push_back(e["path"]);
    return out;
  }

  vxmtest::DevWorld w_;
  std::string cfg_;
};

TEST_F(TuiViews, SettingsChooseTheThemeAndSwitchTheClient) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"Settings", "Quit", "frost"}));
  // End goes to Quit, the last row of the sidebar; Up from there is Settings, and Enter opens it.
  type(*ch, kEnd);
  type(*ch, kUp);
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" Settings │", "Theme (every app on your account)", "(•) Frost", "( ) Amber",
                          "(•) Auto (the terminal's background)", "[x] Sidebar", "[ ] Show tool calls unfolded",
                          "Zudireve lines: no: box drawing in the terminal's font", "↑↓ move · Space toggle"}));

  // Amber: the service is asked, and the mark moves once its answer is applied.
  type(*ch, kDown);
  type(*ch, " ");
  // Both marks are checked, since the two themes exclude each other.
  ASSERT_TRUE(shows(*ch, {"theme: Amber", "(•) Amber", "( ) Frost"}));
  auto puts = logOf("PUT", "/api/theme");
  // One choice sends one request; moving the selection onto Amber sends none.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0]["body"].get<std::string>()), json({{"theme", "amber"}}));

  // The terminal answers that it draws thin lines.
  type(*ch, "\x1b]7710;v=1\x1b\\");
  // The same row read "no" above, while the terminal had not answered yet.
  ASSERT_TRUE(shows(*ch, {"Zudireve lines: yes: the Vexmoor terminal draws lines one pixel thin"}));

  // The mouse row turns reporting on.
  for (int i = 0; i < 20; i++) type(*ch, kDown);
  // Twenty Downs are more than there are rows, so the selection rests on the last one, the mouse
  // row. The offset keeps the search below to what Enter caused.
  size_t before = ch->out().size();
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"[x] Mouse wheel scrolls"}));
  EXPECT_NE(ch->out().find("\x1b[?1000h\x1b[?1006h", before), std::string::npos);

  // Sidebar off: the file is rewritten whole and the sidebar goes.
  type(*ch, kUp);
  type(*ch, kUp);
  type(*ch, "\r");
  // Quit stands in the sidebar alone, so its absence shows that the sidebar is gone while the
  // settings pane stays.
  ASSERT_TRUE(shows(*ch, {"[ ] Sidebar"}, {"Quit"}));
  auto text = base::readFile(cfg_, 1 << 16);
  ASSERT_TRUE(text);
  // Every setting is written, also those left alone such as "frames", and "mouse" is true from the
  // step before. The comparison is by text, so order and indent count.
  EXPECT_EQ(*text,
            "{\n  \"frames\": true,\n  \"mouse\": true,\n  \"expand_tools\": false,\n  \"show_archived\": false,\n"
            "  \"sidebar\": false\n}\n");
  namespace fs = std::filesystem;
  // The file is for its owner alone, 0600, and so is the directory made for it, 0700.
  EXPECT_EQ(fs::status(cfg_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(w_.env->root() + "/conf/sub").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TuiViews, DirectMessagesLongPollAndSend) {
  post("/_dev/tui", {{"pods", {{{"people", {{{"id", "p1"}, {"name", "Ada"}, {"online", true}, {"active", true}}}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"● Ada"}));
  ASSERT_TRUE(selectSide(*ch, "Ada"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" Ada │", "No messages with Ada yet.", "Message Ada", "Enter send · Esc back"}));
  // The view can be drawn before the service's log has the request it answered.
  std::vector<json> dms;
  ASSERT_TRUE(waitUntil([&] { return !(dms = logOf("POST", "/api/pod/dm")).empty(); }));
  // Opening the conversation asks for the chat once.
  ASSERT_EQ(dms.size(), 1u);
  EXPECT_EQ(json::parse(dms[0]["body"].get<std::string>()), json({{"with", "p1"}}));
  std::string chat;
  // The first request fetches what is there and returns at once. The second is the long poll, and
  // since the chat is empty it still asks for what comes after 0.
  ASSERT_TRUE(waitUntil([&] {
    auto paths = pathsUnder("GET", "/api/social/chats/");
    if (paths.size() < 2) return false;
    // Takes the chat's id out of the path: "/api/social/chats/c7/messages?after=0" loses its
    // prefix, then everything from the next slash, and leaves "c7".
    chat = paths[0].substr(std::string("/api/social/chats/").size());
    chat = chat.substr(0, chat.find('/'));
    return paths[0].ends_with("/messages?after=0") && paths[1].ends_with("/messages?after=0&wait=25");
  })) << ::testing::PrintToString(pathsUnder("GET", "/api/social/chats/"));

  // A message added on the service wakes the poll.
  std::time_t at = std::time(nullptr);
  // The same moment goes into the message and into the expected label, so a minute that turns over
  // during the test changes nothing.
  post("/_dev/social/add",
       {{"chat", chat}, {"name", "Ada"}, {"kind", "user"}, {"body", "hello from Ada"}, {"created", at}});
  char hhmm[8];
  std::tm tm{};
  gmtime_r(&at, &tm);
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  ASSERT_TRUE(shows(*ch, {std::string("Ada  ") + hhmm, "hello from Ada"}, {"No messages with Ada yet."}));

  type(*ch, "yo\r");
  // The log is polled before its first entry is read below, because the request may not be there
  // right after the key.
  ASSERT_TRUE(waitUntil([&] { return !logOf("POST", "/api/social/chats/" + chat + "/messages").empty(); }));
  EXPECT_EQ(json::parse(logOf("POST", "/api/social/chats/" + chat + "/messages")[0]["body"].get<std::string>()),
            json({{"body", "yo"}}));
  // The prompt shows while the input is empty, so its return means that the sent text was cleared.
  ASSERT_TRUE(shows(*ch, {"Message Ada"}));

  // A send the service refuses keeps what was typed.
  post("/_dev/fail", {{"path", "/api/social/chats/" + chat + "/messages"}, {"method", "POST"}, {"times", 1}});
  type(*ch, "again\r");
  // The prompt must stay away here: the input still holds "again".
  ASSERT_TRUE(shows(*ch, {"send: ", "again"}, {"Message Ada"}));

  type(*ch, "\x1b");
  ASSERT_TRUE(shows(*ch, {"sidebar"}));
}

TEST_F(TuiViews, MailListThreadReplyAndActions) {
  // Sent 600 s ago, so its age reads 10m, and the n of 2 becomes the (2) behind the subject.
  json lunch = {{"id", "t2"}, {"subject", "Lunch"}, {"snippet", "see you"},          {"people", {"Ada"}},
                {"n", 2},     {"unread", true},     {"at", std::time(nullptr) - 600}};
  // One message out and one in, so the reply has to pick the right one to answer. 1741079100 is
  // Tue Mar 4 2025 09:05 UTC, the time expected in the thread view and in the quote.
  json thread = {{"id", "t2"},
                 {"subject", "Lunch"},
                 {"me", "me@x.test"},
                 {"messages",
                  {{{"id", "m1"},
                    {"dir", "out"},
                    {"from", {{"a", "me@x.test"}}},
                    {"to", {{{"a", "ada@x.test"}}}},
                    {"at", 1741000000},
                    {"text", "lunch?"}},
                   {{"id", "m2"},
                    {"dir", "in"},
                    {"from", {{"n", "Ada"}, {"a", "ada@x.test"}}},
                    {"to", {{{"a", "me@x.test"}}}},
                    {"at", 1741079100},
                    {"text", "see you\nat noon\n"}}}}};
  post("/_dev/tui",
       {{"mail",
         {{"on", true}, {"address", "me@x.test"}, {"boxes", {{"inbox", {lunch}}}}, {"threads", {{"t2", thread}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"Inbox", "Lunch"}));
  ASSERT_TRUE(selectSide(*ch, "Inbox"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" Mail │", "Inbox  Starred  Sent  Drafts  Archive  Spam  Trash", "me@x.test", "[ ] Ada",
                          "Lunch (2) · see you", "10m"}));

  // Read the thread and answer it.
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"Ada  Tue Mar 4 09:05", "at noon", "Enter reply"}));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"Reply · Enter send · Esc cancel"}));
  // A refused reply opens the editor again with its text.
  post("/_dev/fail", {{"path", "/api/mail/send"}, {"times", 1}});
  type(*ch, "ok\r");
  // The error and the editor are on screen together, with the typed "ok" still in it.
  ASSERT_TRUE(shows(*ch, {"mail: ", "Reply · Enter send", "ok"}));
  // Enter alone sends the kept text a second time; nothing is typed again.
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"sent to ada@x.test"}));
  auto dev = w_.svc->get("/_dev/tui");
  ASSERT_TRUE(dev);
  json sent = json::parse(dev->body)["sent"];
  // The refused attempt left no mail behind.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["to"], json({"ada@x.test"}));
  EXPECT_EQ(sent[0]["subject"], "Re: Lunch");
  // The answer, an empty line, then the quoted message. The newline that ends the original text
  // does not produce an empty quoted line.
  EXPECT_EQ(sent[0]["text"], "ok\n\nOn Tue, Mar 4, 2025 at 09:05, Ada <ada@x.test> wrote:\n> see you\n> at noon");
  // The reply hangs on m2, the message received from Ada, and not on m1, which the account sent
  // itself.
  EXPECT_EQ(sent[0]["reply_to"], "m2");
  // A missing nonce reads as an empty string and fails the next check instead of throwing.
  std::string nonce = sent[0].value("nonce", "");
  EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << nonce;

  // Back to the list: the action menu archives the selected thread.
  type(*ch, "\x1b");
  // This hint belongs to the list, so the thread has been left before the next key is sent.
  ASSERT_TRUE(shows(*ch, {"Space tick"}));
  // The Right arrow opens the action menu. No thread is ticked, so the action applies to the
  // selected one.
  type(*ch, "\x1b[C");
  ASSERT_TRUE(shows(*ch, {"Archive", "Mark read", "Mark unread", "Star", "Move to inbox", "Trash"}));
  type(*ch, "\r");
  // The thread was the only one in the inbox, so the list is empty once it is archived.
  ASSERT_TRUE(shows(*ch, {"archive: 1", "Nothing here."}));
  dev = w_.svc->get("/_dev/tui");
  ASSERT_TRUE(dev);
  // The whole list of actions is compared: reading the thread and replying to it have added none.
  EXPECT_EQ(json::parse(dev->body)["acts"], json::parse(R"([{"threads":["t2"],"op":"archive"}])"));
}

TEST_F(TuiViews, CalendarMonthAgendaAndPaging) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char day[16], title[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  std::strftime(title, sizeof title, "%B %Y", &tm);
  // The start of the UTC day: at 14:30:05, 52205 seconds are taken off. The appointment is placed
  // from here, 09:00 to 09:30.
  int64_t midnight = now - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  post("/_dev/tui", {{"cal",
                      {{{"key", "k1"}, {"title", "Holiday"}, {"all_day", true}, {"date", day}},
                       {{"key", "k2"},
                        {"title", "Standup"},
                        {"date", day},
                        {"start", midnight + 9 * 3600},
                        {"end", midnight + 9 * 3600 + 1800},
                        {"place", "Room 1"}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"This month", "Standup"}));
  ASSERT_TRUE(selectSide(*ch, "This month"));
  type(*ch, "\r");
  // The all-day entry comes first and the timed one closes the branch. The heading is the current
  // month, worked out above.
  ASSERT_TRUE(shows(*ch, {" Calendar │", std::string("‹ ") + title + "  ›", "  today", "├─ all day     Holiday",
                          "└─ 09:00–09:30 Standup  Room 1", "↑↓ scroll · ←→ month"}));

  type(*ch, "\x1b[D");
  std::tm prev = tm;
  // The day is set to 1 before the month goes back. From March 31 one month back would be February
  // 31, which timegm turns into a day in March again.
  prev.tm_mday = 1;
  prev.tm_mon -= 1;
  // In January tm_mon becomes -1, and timegm makes that December of the year before. The gmtime_r
  // after it fills the fields in again for strftime.
  std::time_t pt = timegm(&prev);
  gmtime_r(&pt, &prev);
  char from[16], prevTitle[32];
  std::strftime(from, sizeof from, "%Y-%m-%d", &prev);
  std::strftime(prevTitle, sizeof prevTitle, "%B %Y", &prev);
  ASSERT_TRUE(shows(*ch, {std::string("‹ ") + prevTitle + "  ›", "Nothing on the calendar this month."}));
  // From the first of the previous month to the first of the current one: on 2025-03-14 that is
  // from=2025-02-01 and to=2025-03-01.
  std::string want = std::string("/api/cal?from=") + from + "&to=" + std::string(day).substr(0, 8) + "01&tz=UTC";
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& p : pathsUnder("GET", "/api/cal"))
      if (p == want) return true;
    return false;
  })) << want
      << " " << ::testing::PrintToString(pathsUnder("GET", "/api/cal"));
}

TEST_F(TuiViews, AFailedConversationOpenIsTriedAgain) {
  json ada = {{"id", "p1"}, {"name", "Ada"}, {"online", true}, {"active", true}};
  post("/_dev/tui", {{"pods", {{{"people", {ada}}}}}});
  // The first open gets a 503 and the one after it goes through.
  post("/_dev/fail", {{"path", "/api/pod/dm"}, {"status", 503}, {"times", 1}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"● Ada"}));
  ASSERT_TRUE(selectSide(*ch, "Ada"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"! "}));
  // The next try, five seconds on, finds the chat and the error goes.
  ASSERT_TRUE(shows(*ch, {"No messages with Ada yet."}, {"! "}));
  // Two requests exactly: the refused one and the one that succeeded.
  EXPECT_TRUE(waitUntil([&] { return logOf("POST", "/api/pod/dm").size() == 2u; }));
}

TEST_F(TuiViews, AThreadOverOneMebibyteIsRefused) {
  // The text alone has 1100000 bytes, more than the 1048576 of a mebibyte, so the reply is over
  // the limit whatever surrounds it.
  json big = {{"id", "t9"},
              {"subject", "Big"},
              {"messages", {{{"id", "m1"}, {"from", {{"a", "b@x.test"}}}, {"text", std::string(1100000, 'x')}}}}};
  post("/_dev/tui", {{"mail",
                      {{"on", true},
                       {"address", "me@x.test"},
                       {"boxes", {{"inbox", {{{"id", "t9"}, {"subject", "Big"}, {"people", {"Bo"}}}}}}},
                       {"threads", {{"t9", big}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"Inbox"}));
  ASSERT_TRUE(selectSide(*ch, "Inbox"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"[ ] Bo"}));
  // Enter asks for the thread, whose reply is too large to be taken.
  type(*ch, "\r");
  // The list stays as it was.
  ASSERT_TRUE(shows(*ch, {"mail: the reply of /api/mail/thread/t9?html=0 is larger than 1 MiB", "[ ] Bo"}));
}

// A person named with a mebibyte of text is cut to what fits; the people beside them stay.
TEST_F(TuiViews, AnOversizedNameIsCutAndThePeopleStay) {
  // The long name stands between two ordinary people, so that losing the rest of the list after it
  // would show.
  post("/_dev/tui", {{"pods",
                      {{{"people",
                         {{{"id", "p1"}, {"name", "Ada"}, {"online", true}, {"active", true}},
                          {{"id", "p2"}, {"name", std::string(1 << 20, 'z')}, {"online", true}, {"active", true}},
                          {{"id", "p3"}, {"name", "Cy"}, {"online", false}, {"active", true}}}}}}}});
  auto ch = start();
  ASSERT_TRUE(ch);
  // Eight letters are enough to find the row, wherever the name is cut.
  ASSERT_TRUE(shows(*ch, {"PEOPLE", "Ada", "zzzzzzzz", "Cy"}));
}

// The screen's row of `text`: the line it is on, and its column in code points.
std::pair<std::string, size_t> lineOf(const std::string& screen, const std::string& text, size_t* column) {
  // The first place the text occurs. When it is missing the result is empty and the column is left
  // untouched.
  size_t at = screen.find(text);
  if (at == std::string::npos) return {};
  size_t begin = screen.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = screen.find('\n', at);
  std::string before = screen.substr(begin, at - begin);
  size_t cps = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so the three bytes of a
  // border line count as one column.
  for (unsigned char c : before)
    if ((c & 0xC0) != 0x80) cps++;
  *column = cps;
  // The second value is the byte offset of the line in the screen, which lets a caller tell
  // whether two lines are neighbours.
  return {screen.substr(begin, end == std::string::npos ? std::string::npos : end - begin), begin};
}

TEST_F(TuiViews, ASettingsRowTooLongForThePaneWrapsUnderItsText) {
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"Settings", "Quit"}));
  ASSERT_TRUE(selectSide(*ch, "Settings"));
  type(*ch, "\r");
  // The row must break after "Shift". The absent texts are what a row cut off with an ellipsis
  // would show.
  ASSERT_TRUE(
      shows(*ch, {"[ ] Mouse wheel scrolls (the terminal's own selection needs Shift"}, {"Shift …", "Shift t…"}));
  std::string screen = screenOf(ch->out(), kCols, kRows);
  size_t textCol = 0, restCol = 0;
  auto first = lineOf(screen, "Mouse wheel scrolls", &textCol);
  auto rest = lineOf(screen, "then)", &restCol);
  ASSERT_FALSE(rest.first.empty()) << screen;
  // The rest is on the next line, where the row's text begins, and nothing else is there.
  EXPECT_EQ(rest.second, first.second + first.first.size() + 1) << screen;
  // Columns are compared in code points, as the two lines can hold different numbers of multi-byte
  // characters before the text.
  EXPECT_EQ(restCol, textCol) << screen;
  EXPECT_NE(screen.find("Zudireve lines: no"), std::string::npos) << screen;
}

TEST_F(TuiViews, BelowSixtyColumnsTheFocusIsOnThePane) {
  // Two columns under the limit, so the sidebar is not drawn.
  auto ch = w_.env->startPty(vxmtest::binPath("vxm"), {"tui"}, 58, 20);
  ASSERT_TRUE(ch) << ch.error().text();
  auto& c = **ch;
  // The newline in front ties the word to the start of a line, where the status line names the
  // focus; "pane" elsewhere would not match.
  std::string fail =
      tuipty::waitShown([&] { return c.out(); }, 58, 20, {"No tab open.", "\n pane  "}, {"\n sidebar  "});
  ASSERT_TRUE(fail.empty()) << fail;
  // The status line names the pane. Enter on a row nobody sees opens nothing; Tab then goes on
  // to the tab strip.
  type(c, "\r");
  type(c, "\t");
  // Keys are handled in order, so once Tab has taken effect the Enter before it has been dealt
  // with too, and the checks below are not too early.
  fail = tuipty::waitShown([&] { return c.out(); }, 58, 20, {"\n tabs  "}, {"\n sidebar  "});
  ASSERT_TRUE(fail.empty()) << fail;
  auto box = w_.svc->get("/_dev/box");
  ASSERT_TRUE(box);
  const json got = json::parse(box->body);
  // NEW is the request that would reach the box had Enter opened a chat.
  for (auto& f : got["received"]) EXPECT_NE(f["verb"], "NEW") << f.dump();
  EXPECT_EQ(screenOf(c.out(), 58, 20).find(" New chat │"), std::string::npos) << screenOf(c.out(), 58, 20);
}

TEST_F(TuiViews, AMailTabOpenedAgainLoadsItsList) {
  // Builds an inbox from subjects: the row at index 1 gets the id t1 and the snippet "body 1". The
  // tests below look for the snippets, because the sidebar shows subjects as well.
  auto inbox = [](std::vector<std::string> subjects) {
    json rows = json::array();
    for (size_t i = 0; i < subjects.size(); i++)
      rows.push_back({{"id", "t" + std::to_string(i)},
                      {"subject", subjects[i]},
                      {"snippet", "body " + std::to_string(i)},
                      {"people", {"Ada"}},
                      {"unread", true},
                      {"at", std::time(nullptr) - 600}});
    return json{{"mail", {{"on", true}, {"address", "me@x.test"}, {"boxes", {{"inbox", rows}}}}}};
  };
  post("/_dev/tui", inbox({"Lunch"}));
  auto ch = start();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(shows(*ch, {"Inbox", "Lunch"}));
  ASSERT_TRUE(selectSide(*ch, "Inbox"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {" Mail │", "· body 0"}));
  // Counted before the inbox changes, so the last check can tell a new request from the earlier
  // ones.
  size_t asked = pathsUnder("GET", "/api/mail/threads").size();
  // The service gets the second thread while the mail tab is open and showing the old list.
  post("/_dev/tui", inbox({"Lunch", "Fresh news"}));
  // Back to the sidebar, and the Inbox row again.
  type(*ch, "\t");
  ASSERT_TRUE(shows(*ch, {"sidebar"}));
  // The selection may still be on Inbox, and then no key is pressed.
  ASSERT_TRUE(selectSide(*ch, "Inbox"));
  type(*ch, "\r");
  ASSERT_TRUE(shows(*ch, {"· body 1", "· body 0"}));
  // The new row came with another request for the list, and not from what the sidebar had loaded.
  EXPECT_GT(pathsUnder("GET", "/api/mail/threads").size(), asked);
}

}  // namespace
