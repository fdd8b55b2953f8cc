/*
 * Exercises the stored facts about sessions (preferences, synced preferences, parents, closed and
 * moved sessions) together with the trash folder, titles and projects, against real files in a
 * temporary folder. Most storage tests follow one path: write or damage a state file, read it
 * through the loader, change it through the editing call, then look at the JSON on disk and at any
 * copy set aside. Row tests build otherSession values by hand and check the order and fields that
 * come back. Some state outlives a call within the process, notably the synced file, which is read
 * once per folder, and found Claude projects. Tests that touch these therefore use their own
 * folder names or session ids.
 */
#include "sessions/facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test a fresh root. `dir` is only a name inside it and is not created here: tests that
// plant a file create it first, the others leave that to the code under test. Names such as dir +
// "-synced" still lie under root, so TearDown removes them too.
class SessFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/sessfacts-").value_or("");
    ASSERT_FALSE(root.empty());
    dir = root + "/state";
  }
  void TearDown() override { fs::remove_all(root); }
  // A missing file gives a null value and a broken one a discarded value, since parsing is told
  // not to throw. Neither is an object, so a check with is_object() catches both.
  json readJSON(const std::string& name) {
    auto b = base::readFile(dir + "/" + name);
    return b ? json::parse(*b, nullptr, false) : json();
  }
  std::vector<std::string> asideFiles(const std::string& name) { return asideFiles(dir, name); }
  // Finds the copies of a bad file that were set aside, by the prefix NAME.bad-. The folder must
  // exist, because directory_iterator throws otherwise.
  static std::vector<std::string> asideFiles(const std::string& in, const std::string& name) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(in))
      if (e.path().filename().string().rfind(name + ".bad-", 0) == 0) v.push_back(e.path().string());
    return v;
  }
  // The default title "t" matters: PreferencesShapeTheRows gives a session the name "t" to get a
  // name equal to its title.
  static otherSession row(const std::string& provider, const std::string& id, const std::string& title = "t") {
    otherSession r;
    r.Provider = provider;
    r.ID = id;
    r.Title = title;
    return r;
  }
  static std::vector<std::string> ids(const std::vector<otherSession>& rows) {
    std::vector<std::string> v;
    for (auto& r : rows) v.push_back(r.ID);
    return v;
  }
  std::string root, dir;
};

// Checks both sides of the 120-character limit and the ids that could step out of a folder when
// used as a file name. The one with a NUL is built with an explicit length, as the string would
// otherwise end at "a".
TEST_F(SessFacts, SessionIdsFromOutsideAreChecked) {
  struct {
    std::string provider, sid;
    bool ok;
  } cases[] = {
      {"claude", std::string(120, 'a'), true},
      {"claude", std::string(121, 'a'), false},
      {"claude", ".", false},
      {"claude", "..", false},
      {"claude", "a/b", false},
      {"claude", "a\\b", false},
      {"claude", std::string("a\0b", 3), false},
      {"claude", "", false},
      {"vxm", "abc", false},
      {"nope", "abc", false},
      {"agy", "x.y", true},
      {"gemini", "a b", true},
  };
  for (auto& c : cases) EXPECT_EQ(validSess(c.provider, c.sid), c.ok) << c.provider << ":" << c.sid;
  // References are judged differently from bare ids: "vxm" is accepted as a provider here but not
  // above, and a space is refused here though "a b" passes above. "codex:x:y" is good, so a colon
  // may also stand inside the id.
  struct {
    std::string ref;
    bool ok;
  } refs[] = {{"vxm:abc", true},
              {"claude:..", false},
              {"claude:a b", false},
              {"claude:a\tb", false},
              {"claude", false},
              {"nope:abc", false},
              {"codex:" + std::string(121, 'x'), false},
              {"codex:x:y", true}};
  for (auto& r : refs) EXPECT_EQ(validRef(r.ref), r.ok) << r.ref;
}

// Eight threads make ten edits each to one account. Each edit has to read, change and write as one
// step; if two overlapped, one pin would be lost and the count would fall below 80.
TEST_F(SessFacts, EditsOfManyWritersAllSurvive) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; i++)
    writers.emplace_back([&, i] {
      for (int j = 0; j < 10; j++)
        ASSERT_FALSE(editSessPrefs(dir, "a@x", [&](sessPrefSet& s) {
          s.pins.push_back("claude:" + std::to_string(i) + "-" + std::to_string(j));
        }));
    });
  // Destroying a jthread joins it, so every edit is done before the file is read.
  writers.clear();
  EXPECT_EQ(sessPrefsFor(dir, "a@x").pins.size(), 80u);
  auto doc = readJSON("session-prefs.json");
  ASSERT_TRUE(doc.is_object());
  // A missing member would be added as null by operator[], so these checks also fail when the key
  // is absent. Empty names and archived are written out, while an empty collapsed is left out.
  EXPECT_TRUE(doc["a@x"]["names"].is_object());
  EXPECT_TRUE(doc["a@x"]["archived"].is_array());
  EXPECT_FALSE(doc["a@x"].contains("collapsed"));
  auto text = *base::readFile(dir + "/session-prefs.json");
  // Pins the exact layout: one space of indent, pins as the first member, and no line feed at the
  // end.
  EXPECT_EQ(text.rfind("{\n \"a@x\": {\n  \"pins\": [", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SessFacts, BadPreferenceFilesAreSetAsideNotFollowed) {
  std::string outside = root + "/elsewhere.json";
  // Holds a pin for a@x, so a reader that followed the link would find claude:keep and fail the
  // check for emptiness. The last line of the test compares the text again, to show that nothing
  // was written through the link.
  const std::string kept = R"({"a@x":{"pins":["claude:keep"]},"prefs":{},"edits":{}})";
  std::ofstream(outside) << kept;
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } bad[] = {
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "{nope"; }},
      {"a list", [](const std::string& p) { std::ofstream(p) << "[1,2]"; }},
      {"100 MiB",
       [](const std::string& p) {
         std::ofstream(p) << "{}";
         // Grows the two-byte file to 104,857,600 bytes. The beginning still looks like an empty
         // object, so this case is about size.
         fs::resize_file(p, 100u << 20);
       }},
      {"a link", [&](const std::string& p) { fs::create_symlink(outside, p); }},
  };
  // Each file: a read that must find nothing, a change, and what the change must have written.
  struct {
    const char* name;
    std::function<bool(const std::string&)> empty;
    std::function<void(const std::string&)> change;
    std::function<bool(const json&)> wrote;
  } files[] = {
      {"session-prefs.json", [](const std::string& d) { return sessPrefsFor(d, "a@x").pins.empty(); },
       [](const std::string& d) {
         ASSERT_FALSE(editSessPrefs(d, "a@x", [](sessPrefSet& s) { s.pins.push_back("claude:S1"); }));
       },
       [](const json& doc) { return doc["a@x"]["pins"] == json::array({"claude:S1"}); }},
      {"session-parents.json", [](const std::string& d) { return loadSessParents(d).empty(); },
       [](const std::string& d) { ASSERT_FALSE(recordParent(d, "claude:A", "claude:B", "cli")); },
       [](const json& doc) { return doc.size() == 1 && doc["claude:A"]["parent"] == "claude:B"; }},
      {"session-closed.json", [](const std::string& d) { return loadDeskClosed(d).empty(); },
       [](const std::string& d) { editDeskClosed(d, [](deskClosed& all) { all["claude:C"] = {.at = 5}; }); },
       [](const json& doc) {
         // Compares the whole document: a record with only `at` set must be written without its
         // other fields.
         return doc == json{{"claude:C", {{"at", 5}}}};
       }},
      {"session-synced.json",
       [](const std::string& d) {
         auto [prefs, edits] = syncedFor(d, "a@x");
         return !prefs && edits.empty();
       },
       [](const std::string& d) { noteLocalEdit(d, "a@x", "claude:S1", {"pin"}); },
       [](const json& doc) {
         // The synced file keeps both members even when one is empty, and a local edit is stored
         // as an integer stamp per field.
         return doc["prefs"] == json::object() && doc["edits"].size() == 1 &&
                doc["edits"]["a@x"]["claude:S1"]["pin"].is_number_integer();
       }},
  };
  // Four files times four kinds of damage give the folders bad0 to bad15.
  int n = 0;
  for (auto& f : files) {
    for (auto& c : bad) {
      // A folder of its own for each: the synced file is read once per folder.
      std::string d = root + "/bad" + std::to_string(n++);
      fs::create_directories(d);
      std::string path = d + "/" + f.name;
      c.make(path);
      EXPECT_TRUE(f.empty(d)) << f.name << ", " << c.what;
      f.change(d);
      auto body = base::readFile(path);
      ASSERT_TRUE(body) << f.name << ", " << c.what;
      EXPECT_TRUE(f.wrote(json::parse(*body, nullptr, false))) << f.name << ", " << c.what << ": " << *body;
      // Exactly one copy after a read and a change: the two steps together must not set the same
      // file aside twice.
      EXPECT_EQ(asideFiles(d, f.name).size(), 1u) << f.name << ", " << c.what;
      EXPECT_FALSE(fs::is_symlink(path)) << f.name << ", " << c.what;
    }
  }
  EXPECT_EQ(*base::readFile(outside), kept);
}

TEST_F(SessFacts, ASyncedFileWithWrongMembersKeepsTheRestAndACopy) {
  // Mixes good and bad members: S1 is sound, the pin of S2 is a string and the edits of a@x are a
  // number. Only the bad parts may be lost, so one preference is left, and the next local edit
  // replaces the 7 with a proper object.
  fs::create_directories(dir);
  std::ofstream(dir + "/session-synced.json") << R"({"prefs":{"a@x":{"claude:S1":{"name":"N","name_at":5},)"
                                                 R"("claude:S2":{"pin":"yes","pin_at":5}}},"edits":{"a@x":7}})";
  auto [prefs, edits] = syncedFor(dir, "a@x");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->size(), 1u);
  EXPECT_EQ(prefs->at("claude:S1").name, "N");
  noteLocalEdit(dir, "a@x", "claude:S3", {"name"});
  auto doc = readJSON("session-synced.json");
  EXPECT_EQ(doc["prefs"]["a@x"]["claude:S1"]["name"], "N");
  EXPECT_TRUE(doc["edits"]["a@x"]["claude:S3"]["name"].is_number_integer());
  auto aside = asideFiles("session-synced.json");
  ASSERT_EQ(aside.size(), 1u);
  // The copy is searched for the compact spelling of the planted text, because it has to keep the
  // value that the rewritten file no longer holds.
  EXPECT_NE(base::readFile(aside[0])->find(R"("pin":"yes")"), std::string::npos);
  // Only the first write after reading makes the copy.
  noteLocalEdit(dir, "a@x", "claude:S3", {"pin"});
  EXPECT_EQ(asideFiles("session-synced.json").size(), 1u);
}

// The same rule for the preferences file. For a@x only the pins, a string instead of a list, are
// dropped and the names stay; b@x is not an object and goes entirely, which leaves two accounts.
// Editing c@x must not disturb a@x.
TEST_F(SessFacts, AFileWithWrongMembersKeepsTheRestAndACopy) {
  fs::create_directories(dir);
  std::ofstream(dir + "/session-prefs.json")
      << R"({"a@x":{"pins":"claude:S1","names":{"claude:S2":"two"}},"b@x":7,"c@x":{"pins":["claude:S3"]}})";
  auto all = loadSessPrefsAll(dir);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["a@x"].names["claude:S2"], "two");
  EXPECT_TRUE(all["a@x"].pins.empty());
  ASSERT_FALSE(editSessPrefs(dir, "c@x", [](sessPrefSet& s) { s.archived.push_back("claude:S4"); }));
  auto doc = readJSON("session-prefs.json");
  EXPECT_EQ(doc["a@x"]["names"]["claude:S2"], "two");
  EXPECT_EQ(doc["c@x"]["pins"], json::array({"claude:S3"}));
  auto aside = asideFiles("session-prefs.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(base::readFile(aside[0])->find("\"b@x\":7"), std::string::npos);
}

TEST_F(SessFacts, PreferencesShapeTheRows) {
  sessPrefSet set;
  // The rows come in as D, B, A, C. Pinned ones go first in the order of this list, not of the
  // rows: C, then A. X has no row and adds none, and B is archived, which beats its pin and puts
  // it last. D stays between them.
  set.pins = {"claude:C", "claude:X", "claude:A", "claude:B"};
  set.archived = {"claude:B"};
  set.collapsed = {"claude:D"};
  set.names = {{"claude:A", "Alpha"}, {"claude:D", "t"}};
  auto rows = applySessPrefs({row("claude", "D"), row("claude", "B"), row("claude", "A"), row("claude", "C")}, set);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"C", "A", "D", "B"}));
  EXPECT_TRUE(rows[0].Pinned);
  EXPECT_TRUE(rows[1].Pinned);
  EXPECT_EQ(rows[1].Title, "Alpha");
  EXPECT_EQ(rows[1].Was, "t");
  // A name equal to the title leaves the old title empty; pinned and archived is archived.
  EXPECT_EQ(rows[2].Name, "t");
  EXPECT_EQ(rows[2].Was, "");
  EXPECT_TRUE(rows[2].Collapsed);
  EXPECT_TRUE(rows[3].Archived);
  EXPECT_FALSE(rows[3].Pinned);
  // Other accounts never show.
  ASSERT_FALSE(editSessPrefs(dir, "b@x", [](sessPrefSet& s) { s.pins.push_back("claude:D"); }));
  EXPECT_TRUE(sessPrefsFor(dir, "a@x").pins.empty());
  // The outer spaces go, the line feed and the tab each become a space, and the result is cut to
  // 120 characters: "a b " is 4, which leaves room for 116 of the 130 z.
  EXPECT_EQ(cleanSessName("  a\nb\t" + std::string(130, 'z')), "a b " + std::string(116, 'z'));
}

TEST_F(SessFacts, SyncedPreferencesAreCheckedAndNewerWins) {
  std::string d = dir + "-synced";  // a folder of its own: the value is read once per folder
  // The time is passed in milliseconds so that the limit on future stamps can be computed exactly.
  // Of the seven entries only S1 and S6 survive. The others have a bad id, an unknown provider, a
  // pin that is no boolean, a name without a stamp and a parent that is no reference.
  int64_t now = 1'000'000'000;
  json in = json::parse(R"({
    "claude:S1": {"name": "Synced", "name_at": 5000, "unknown": 1},
    "claude:..": {"name": "bad", "name_at": 5000},
    "nope:S2": {"pin": true, "pin_at": 5000},
    "claude:S3": {"pin": "yes", "pin_at": 5000},
    "claude:S4": {"name": "zero"},
    "claude:S5": {"parent": "bad ref", "parent_at": 9, "parent_how": "cli"},
    "claude:S6": {"pin": true, "pin_at": 9999999999999, "name": "far", "name_at": 9999999999999}
  })");
  ASSERT_TRUE(setSynced(d, "a@x", in, now));
  // The clock is 5 ms later here, so the limit on S6's far stamps moves as well. That alone must
  // not count as a change.
  EXPECT_FALSE(setSynced(d, "a@x", in, now + 5));  // the same report again changes nothing
  auto [prefs, edits] = syncedFor(d, "a@x");
  ASSERT_TRUE(prefs);
  std::vector<std::string> keys;
  for (auto& [k, _] : *prefs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude:S1", "claude:S6"}));
  // A stamp too far ahead is pulled back to the limit instead of being refused. Otherwise a device
  // with a wrong clock could hold a value against every later edit.
  EXPECT_EQ(prefs->at("claude:S6").pinAt, now + kSyncedAheadMs);
  EXPECT_EQ(prefs->at("claude:S6").nameAt, now + kSyncedAheadMs);

  // A local rename after the synced name wins; a newer synced name wins over the local one.
  noteLocalEdit(d, "a@x", "claude:S1", {"name"});
  // The local edit is stamped with the real clock, far above the synced 5000, so the row keeps its
  // own title and carries the stamp in Edits.
  auto rows = applySynced({row("claude", "S1", "Title")}, d, "a@x");
  EXPECT_EQ(rows[0].Title, "Title");
  EXPECT_EQ(rows[0].Edits.count("name"), 1u);
  int64_t local = rows[0].Edits["name"];
  // On equal stamps the local side wins; one millisecond more, in the next step, lets the synced
  // name through. `local` is also passed as the current time, so these stamps are not cut as lying
  // too far ahead.
  ASSERT_TRUE(setSynced(d, "a@x", json{{"claude:S1", {{"name", "Same ms"}, {"name_at", local}}}}, local));
  EXPECT_EQ(applySynced({row("claude", "S1", "Title")}, d, "a@x")[0].Title, "Title");
  ASSERT_TRUE(setSynced(d, "a@x", json{{"claude:S1", {{"name", "C"}, {"name_at", local + 1}}}}, local));
  // A row already renamed from A to B. When the synced C replaces B, Was must stay A, the title
  // before any renaming, or the original could not be brought back later.
  otherSession named = row("claude", "S1", "B");
  named.Name = "B";
  named.Was = "A";
  rows = applySynced({named}, d, "a@x");
  EXPECT_EQ(rows[0].Title, "C");
  EXPECT_EQ(rows[0].Was, "A");
  // A stamp without a name means the name was removed. The row then returns to the title kept in
  // Was, and both Name and Was are cleared.
  ASSERT_TRUE(setSynced(d, "a@x", json{{"claude:S1", {{"name_at", local + 2}}}}, local));
  rows = applySynced({rows[0]}, d, "a@x");
  EXPECT_EQ(rows[0].Title, "A");
  EXPECT_EQ(rows[0].Name, "");
  EXPECT_EQ(rows[0].Was, "");
}

TEST_F(SessFacts, SyncedPinsOrderAndLoseToNewerArchive) {
  std::string d = dir + "-pins";
  // The newer synced pin comes first (9000 before 5000), then the pin made locally, then the plain
  // row. PA was pinned at 1000 and archived at 2000, so the later archive wins and it goes last,
  // without a pin.
  json in = json::parse(R"({
    "claude:P5": {"pin": true, "pin_at": 5000},
    "claude:P9": {"pin": true, "pin_at": 9000},
    "claude:PA": {"pin": true, "pin_at": 1000, "archived": true, "archived_at": 2000}
  })");
  ASSERT_TRUE(setSynced(d, "", in, 10000));
  otherSession localPin = row("claude", "L");
  localPin.Pinned = true;
  auto rows =
      applySynced({row("claude", "X"), localPin, row("claude", "PA"), row("claude", "P5"), row("claude", "P9")}, d, "");
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"P9", "P5", "L", "X", "PA"}));
  EXPECT_TRUE(rows[4].Archived);
  EXPECT_FALSE(rows[4].Pinned);
}

TEST_F(SessFacts, LocalStampsNeverRepeatOrGoBack) {
  std::string d = dir + "-stamps";
  // Three edits in a tight loop can fall within one millisecond. The stamps must still rise, since
  // an equal one would not tell which edit came later.
  for (int i = 0; i < 3; i++) noteLocalEdit(d, "", "claude:S", {std::string(1, static_cast<char>('a' + i))});
  auto [_, edits] = syncedFor(d, "");
  auto& e = edits["claude:S"];
  EXPECT_LT(e["a"], e["b"]);
  EXPECT_LT(e["b"], e["c"]);
  // Reads the file itself, to show that the stamps on disk match the ones handed out and that
  // prefs is written as an object even when nothing was synced.
  auto f = json::parse(*base::readFile(d + "/session-synced.json"));
  EXPECT_TRUE(f["prefs"].is_object());
  EXPECT_EQ(f["edits"][""]["claude:S"]["c"], e["c"]);
}

TEST_F(SessFacts, ParentsRefuseCyclesAndKeepTopMarks) {
  // These calls return an error value that is false on success. With A under B on record, putting
  // B under A would close a loop and is refused; naming a session as its own parent gives no
  // error.
  ASSERT_FALSE(recordParent(dir, "claude:A", "claude:B", "cli"));
  auto err = recordParent(dir, "claude:B", "claude:A", "cli");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "claude:B is already an ancestor of claude:A");
  EXPECT_FALSE(recordParent(dir, "claude:A", "claude:A", "cli"));
  EXPECT_EQ(recordParent(dir, "claude:..", "claude:A", "cli").text(),
            "a session is PROVIDER:ID (claude:3f2a...), got \"claude:..\" -> \"claude:A\"");
  // A top mark outranks a parent that comes from a tab: that call succeeds but changes nothing. A
  // parent given with "cli" does replace the mark.
  ASSERT_FALSE(markTop(dir, "claude:T", "claude:A"));
  ASSERT_FALSE(recordParent(dir, "claude:T", "claude:B", "tab"));
  EXPECT_EQ(loadSessParents(dir)["claude:T"].how, "top");
  ASSERT_FALSE(recordParent(dir, "claude:T", "claude:B", "cli"));
  auto parents = loadSessParents(dir);
  EXPECT_EQ(parents["claude:T"].parent, "claude:B");
  EXPECT_EQ(parents["claude:A"].how, "cli");
  EXPECT_GT(parents["claude:A"].at, 0);

  // Descendants; a loop in a hand-edited file does not hang the count.
  std::map<std::string, sessParent> chain = {{"claude:C", {.parent = "claude:B"}},
                                             {"claude:B", {.parent = "claude:A"}},
                                             {"claude:X", {.parent = "claude:Y"}},
                                             {"claude:Y", {.parent = "claude:X"}}};
  std::vector<otherSession> rows = {row("claude", "A"), row("claude", "B"), row("claude", "C"), row("claude", "X")};
  kidsFromParents(rows, chain);
  applyParents(rows, chain);
  // Kids counts all descendants, not just direct ones: A has B and, through it, C. X and Y point
  // at each other, and X counts Y once but not itself. Y counts although it has no row.
  EXPECT_EQ(rows[0].Kids, 2);
  EXPECT_EQ(rows[1].Kids, 1);
  EXPECT_EQ(rows[2].Kids, 0);
  EXPECT_EQ(rows[3].Kids, 1);
  EXPECT_EQ(rows[2].Parent, "claude:B");
}

TEST_F(SessFacts, ClosedSessionsHideUntilUsedAgain) {
  editDeskClosed(dir, [](deskClosed& all) {
    all["claude:C"] = {.at = 1000};
    all["claude:L"] = {.at = 1000};
  });
  auto closed = loadDeskClosed(dir);
  // Use counts only from 3 seconds after the close at 1000: 1002 still hides the session and 1003
  // brings it back. A live session shows however old its last use is, and it is not closable.
  otherSession quiet = row("claude", "C"), used = row("claude", "C"), live = row("claude", "L");
  quiet.Last = 1002;
  used.Last = 1003;
  live.Last = 10;
  auto isLive = [](const otherSession& r) { return r.ID == "L"; };
  EXPECT_TRUE(dropClosed({quiet}, closed, isLive).empty());
  auto back = dropClosed({used, live}, closed, isLive);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].Closable);
  EXPECT_FALSE(back[1].Closable);
  deskUnclose(dir, "claude", "C");
  EXPECT_EQ(loadDeskClosed(dir).count("claude:C"), 0u);

  // Adds 2001 records stamped 5000 to 7000 to the one left at 1000, which is more than the file
  // keeps. The trim goes by time, so L is dropped and n2000, the newest, stays.
  editDeskClosed(dir, [](deskClosed& all) {
    for (int i = 0; i < 2001; i++) all["claude:n" + std::to_string(i)] = {.at = 5000 + i};
  });
  auto after = loadDeskClosed(dir);
  EXPECT_EQ(after.size(), kClosedKeep);
  EXPECT_EQ(after.count("claude:L"), 0u);  // the oldest go first
  EXPECT_EQ(after.count("claude:n2000"), 1u);
}

TEST_F(SessFacts, MovedSessionsShowForADay) {
  // Times here are in seconds, so 86400 is one day. S7 moved exactly a day ago and still shows at
  // `now`; one second later it does not.
  const int64_t now = 1'000'000;
  // A tab whose title already says so is stored without the ending and shown with one.
  deskCloseMoved(dir, {.id = 7, .provider = "claude", .sid = "S7", .title = "Fix login (moved)", .cwd = "/src/app"},
                 "laptop", now - 86400);
  deskCloseMoved(dir, {.id = 8, .provider = "codex", .sid = "S8", .title = "Notes\x1b[2J"}, "desk", now - 3600);
  // Without a session id there is nothing to key the record by, so this call stores nothing and
  // two records remain.
  deskCloseMoved(dir, {.id = 9, .provider = "claude", .sid = "", .title = "no session"}, "desk", now);
  auto closed = loadDeskClosed(dir);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed["claude:S7"].title, "Fix login");
  EXPECT_EQ(closed["claude:S7"].to, "laptop");
  EXPECT_EQ(closed["claude:S7"].tab, 7);
  EXPECT_EQ(readJSON("session-closed.json")["claude:S7"]["cwd"], "/src/app");

  // An open tab hides a moved row in either of two ways: by having the same tab number, even with
  // another session in it, or by holding the same provider and session under another number.
  struct {
    const char* name;
    int64_t now;
    std::vector<movedTab> tabs;
    std::vector<std::string> ids;
  } cases[] = {
      {"a day old still shows, newest first", now, {}, {"t8", "t7"}},
      {"a second later it is gone", now + 1, {}, {"t8"}},
      {"a tab with its number hides it", now, {{.id = 7, .provider = "claude", .sid = "other"}}, {"t8"}},
      {"a tab on its session hides it", now, {{.id = 3, .provider = "codex", .sid = "S8"}}, {"t7"}},
  };
  for (const auto& c : cases) {
    auto rows = deskMovedRows(dir, c.tabs, c.now);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(r["id"]);
    EXPECT_EQ(got, c.ids) << c.name;
  }
  auto rows = deskMovedRows(dir, {}, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["title"], "Fix login (moved)");
  EXPECT_EQ(rows[1]["state"], "moved");
  EXPECT_EQ(rows[1]["last"], now - 86400);
  EXPECT_EQ(rows[1]["sid"], "S7");
  EXPECT_EQ(rows[1]["host"], "tab");
  EXPECT_EQ(rows[1]["attached"], 0);
  EXPECT_EQ(rows[1]["agent"]["state"], "moved");
  EXPECT_EQ(rows[1]["agent"]["to"], "laptop");
  EXPECT_EQ(rows[0]["title"], "Notes[2J (moved)");  // no control characters reach a viewer

  // A close from the list is no move: it gives no row.
  editDeskClosed(dir, [&](deskClosed& all) { all["claude:S7"] = {.at = now}; });
  EXPECT_EQ(deskMovedRows(dir, {}, now).size(), 1u);
}

// The same name is thrown away three times with different content, so the checks show that nothing
// in the trash was overwritten. The number goes before a file's extension ("s 2.jsonl") and at the
// end of a folder's name ("abc 2").
TEST_F(SessFacts, TheTrashFolderTakesNewNames) {
  std::string trash = root + "/trash";
  plat::setEnv("VEXMOOR_TRASH_DIR", trash);
  for (int i = 0; i < 3; i++) {
    std::ofstream(root + "/s.jsonl") << i;
    ASSERT_FALSE(moveToTrash(root + "/s.jsonl"));
  }
  fs::create_directories(root + "/abc/x");
  ASSERT_FALSE(moveToTrash(root + "/abc"));
  fs::create_directories(root + "/abc");
  ASSERT_FALSE(moveToTrash(root + "/abc"));
  // The variable belongs to the whole process, so it is taken back before the end to keep later
  // tests away from this folder.
  plat::unsetEnv("VEXMOOR_TRASH_DIR");
  EXPECT_EQ(*base::readFile(trash + "/s.jsonl"), "0");
  EXPECT_EQ(*base::readFile(trash + "/s 2.jsonl"), "1");
  EXPECT_EQ(*base::readFile(trash + "/s 3.jsonl"), "2");
  EXPECT_TRUE(fs::is_directory(trash + "/abc/x"));
  EXPECT_TRUE(fs::is_directory(trash + "/abc 2"));
}

TEST_F(SessFacts, TitlesTellPlaceholdersFromRealOnes) {
  // `bare` means empty or just the name of the title's own provider, in any case of letters, so
  // "Codex" is a real title for claude. `hash` means an agent's name followed by 6 to 40 hex
  // digits: five, 41 or a "g" among them make it a real title, and so do digits with no name
  // before them.
  struct {
    std::string title, provider;
    bool bare, hash;
  } cases[] = {
      {"", "claude", true, false},
      {"claude code", "claude", true, false},
      {"CLAUDE", "claude", true, false},
      {"Codex", "claude", false, false},
      {"Claude 3f2a9c", "claude", false, true},
      {"Claude 3f2a9", "claude", false, false},
      {"Claude " + std::string(41, 'a'), "claude", false, false},
      {"Agent " + std::string(40, '0'), "gemini", false, true},
      {"Claude Code 3f2a9g", "claude", false, false},
      {"3f2a9c", "claude", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(bareAgentTitle(c.title, c.provider), c.bare) << c.title;
    EXPECT_EQ(hashSessionTitle(c.title, c.provider), c.hash) << c.title;
    EXPECT_EQ(realSessionTitle(c.title, c.provider), !c.bare && !c.hash) << c.title;
  }
  EXPECT_EQ(folderSessionTitle("codex", "/w/app\\"), "Codex in app");
  EXPECT_EQ(folderSessionTitle("codex", "/"), "");
  EXPECT_EQ(sessionReadableName(dir, "nope", "", "", {}, ""), "Agent session");
  EXPECT_EQ(sessionReadableName(dir, "codex", "", "", {}, ""), "Codex session");
  // A local name that is itself a placeholder gives way to a real synced one.
  ASSERT_FALSE(editSessPrefs(dir, "", [](sessPrefSet& s) { s.names["codex:S"] = "Codex abcdef"; }));
  // The local name "Codex abcdef" ends in six hex digits and so counts as a placeholder. The call
  // below passes no account, so the synced name has to be found without one.
  ASSERT_TRUE(setSynced(dir, "b@x", json{{"codex:S", {{"name", "Real"}, {"name_at", 5}}}}, 10));
  EXPECT_EQ(sessionReadableName(dir, "codex", "S", "/w/app", {}, "Codex 123456"), "Real");
}

TEST_F(SessFacts, ProjectsComeFromTheCheckout) {
  std::string home = root + "/home";
  fs::create_directories(home + "/src/app/.git");
  fs::create_directories(home + "/src/app/a/b");
  fs::create_directories(home + "/wt/feature");
  // In a linked worktree .git is a file that points into the main checkout. The project must come
  // from there, which gives "app" and not "feature".
  std::ofstream(home + "/wt/feature/.git") << "gitdir: " << home << "/src/app/.git/worktrees/feature\n";
  fs::create_directories(home + "/plain/x");
  fs::create_directories(root + "/outside/.git");
  fs::create_directories(root + "/outside/home2/x");
  EXPECT_EQ(projectOfCwd(home + "/src/app/a/b", home), "app");
  EXPECT_EQ(projectOfCwd(home + "/wt/feature", home), "app");
  EXPECT_EQ(projectOfCwd(home + "/plain/x", home), "");
  EXPECT_EQ(projectOfCwd(root + "/outside/home2/x", root + "/outside/home2"), "");  // never above home
  EXPECT_EQ(projectOfCwd("relative/x", home), "");
  // The second folder is taken when it leads to a project and the first does not. If it is empty,
  // the first stays.
  EXPECT_EQ(sessionRowCwd(home + "/plain/x", home + "/src/app", home), home + "/src/app");
  EXPECT_EQ(sessionRowCwd(home + "/plain/x", "", home), home + "/plain/x");

  // A drive key is read both as a Windows path and as its /mnt form. A key with neither a drive
  // nor a leading dash gives no path.
  EXPECT_EQ(claudeKeyPaths("C--Users-me-app"), (std::vector<std::string>{"C:/Users/me/app", "/mnt/c/Users/me/app"}));
  EXPECT_TRUE(claudeKeyPaths("projects").empty());
  EXPECT_EQ(claudeKeyPaths("-mnt-c-src"), (std::vector<std::string>{"/mnt/c/src"}));
  EXPECT_EQ(claudeKeyPaths("-home-me-app"), (std::vector<std::string>{"/home/me/app"}));

  // Inside a home the label is the first folder below it, passing over a dot folder:
  // .config\tool\x gives "tool". Elsewhere it is the last folder. A home or a drive root itself
  // gives none, and neither does a session whose project is already known.
  struct {
    std::string cwd, label;
  } folders[] = {{"C:\\Users\\me\\code\\app", "code"},
                 {"C:\\Users\\me\\.config\\tool\\x", "tool"},
                 {"D:\\work\\site", "site"},
                 {"D:\\", ""},
                 {"/home/me", ""},
                 {"/home/me/code/x/", "code"},
                 {"/srv/data", "data"}};
  for (auto& f : folders) EXPECT_EQ(folderOfSessionCwd(f.cwd, ""), f.label) << f.cwd;
  EXPECT_EQ(folderOfSessionCwd("/srv/data", "proj"), "");
}

// A folder whose Claude project key can be read back: a dash or a dot in its path would be read
// as a separator.
std::string keyableTempDir(const std::string& prefix) {
  std::string base = plat::tempDir();
  // Looks for any character that would not survive the round trip. A temporary folder with a dash
  // in its name, for instance, is given up for /tmp.
  if (base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/") != std::string::npos)
    base = "/tmp";
  return plat::makeTempDir(base + "/" + prefix).value_or("");
}

// Every character but a letter or digit becomes a dash, so "/w/app" gives "-w-app". The cast is
// needed because isalnum is undefined for negative char values.
std::string claudeKeyOf(const std::string& folder) {
  std::string k = folder;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  return k;
}

// Writes a session of a single user message. The stream is a temporary that closes at the end of
// the statement, so callers can read the file or set its time at once.
void writeTranscript(const std::string& path, const std::string& cwd, const std::string& sid, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << json{{"type", "user"},
                              {"cwd", cwd},
                              {"sessionId", sid},
                              {"timestamp", "2026-01-02T03:04:05Z"},
                              {"message", {{"role", "user"}, {"content", text}}}}
                             .dump()
                      << "\n";
}

TEST_F(SessFacts, TabProjectsComeFromSyncedPreferencesThenTheTranscript) {
  std::string top = keyableTempDir("sessproj");
  ASSERT_FALSE(top.empty());
  std::string home = top + "/home", cfg = top + "/cfg", app = home + "/src/app";
  fs::create_directories(app + "/.git");
  std::string tag = fs::path(top).filename().string();  // session ids of this run only
  std::string found = "F" + tag, later = "L" + tag, none = "N" + tag;
  std::string key = claudeKeyOf(app);
  writeTranscript(cfg + "/projects/" + key + "/" + found + ".jsonl", app, found, "hi");

  // Blanks around the id are trimmed. An id with a slash is refused even though its last part
  // exists, and a session without a transcript gives no project.
  EXPECT_EQ(claudeProjectForSidCfg(" " + found + " ", app, cfg, home), "app");
  EXPECT_EQ(claudeProjectForSidCfg("a/" + found, app, cfg, home), "");
  EXPECT_EQ(claudeProjectForSidCfg(later, app, cfg, home), "");
  // A found project is kept; a missing one is looked for again.
  fs::remove(cfg + "/projects/" + key + "/" + found + ".jsonl");
  EXPECT_EQ(claudeProjectForSidCfg(found, app, cfg, home), "app");
  writeTranscript(cfg + "/projects/" + key + "/" + later + ".jsonl", app, later, "hi");
  EXPECT_EQ(claudeProjectForSidCfg(later, app, cfg, home), "app");

  std::string d = dir + "-tabproj";
  // Three kinds of entry: a project set to nothing on purpose, a project with a name, and an entry
  // that says nothing about a project.
  ASSERT_TRUE(setSynced(d, "a@x",
                        json{{"claude:" + found, {{"project", ""}, {"project_at", 5}}},
                             {"codex:C1", {{"project", "web"}, {"project_at", 5}}},
                             {"claude:" + none, {{"name", "n"}, {"name_at", 5}}}},
                        10));
  // `set` tells "known to have no project" from "nothing known", as both give an empty name. For
  // a@x the synced empty project of `found` beats the "app" in its transcript; b@x has no synced
  // entry, so there the transcript decides. A tab with no session id, or with neither source,
  // stays unset.
  struct {
    std::string account;
    tabFacts tab;
    std::string project;
    bool set;
  } cases[] = {
      {"a@x", {.kind = "agent", .provider = "claude", .sid = found, .cwd = app, .cfg = cfg}, "", true},
      {"a@x", {.kind = "agent", .provider = "codex", .sid = "C1", .cwd = app}, "web", true},
      {"a@x", {.kind = "agent", .provider = "claude", .sid = later, .cwd = app, .cfg = cfg}, "app", true},
      {"b@x", {.kind = "agent", .provider = "claude", .sid = found, .cwd = app, .cfg = cfg}, "app", true},
      {"a@x", {.kind = "agent", .provider = "claude", .sid = none, .cwd = app, .cfg = cfg}, "", false},
      {"a@x", {.kind = "agent", .provider = "codex", .sid = "C2", .cwd = app}, "", false},
      {"a@x", {.kind = "agent", .provider = "claude", .cwd = app, .cfg = cfg}, "", false},
  };
  for (auto& c : cases) {
    auto [project, set] = tabProject(d, c.account, c.tab, home);
    EXPECT_EQ(project, c.project) << c.account << " " << c.tab.provider << ":" << c.tab.sid;
    EXPECT_EQ(set, c.set) << c.account << " " << c.tab.provider << ":" << c.tab.sid;
  }
  // `top` was made outside root, so TearDown would not remove it.
  fs::remove_all(top);
}

TEST_F(SessFacts, ATabsNewerCopyReplacesTheRowKeepingItsSeries) {
  // The name of the temporary folder makes the session ids unique to this run, so nothing
  // remembered for another test's ids can answer here.
  std::string tag = fs::path(root).filename().string();
  std::string sid = "T" + tag, other = "U" + tag;
  std::string cfg = root + "/acct", key = "-w-app";
  std::string tabCopy = cfg + "/projects/" + key + "/" + sid + ".jsonl";
  std::string rowCopy = root + "/main/projects/" + key + "/" + sid + ".jsonl";
  writeTranscript(tabCopy, "/w/app", sid, "Fix the tab copy");
  writeTranscript(rowCopy, "/w/app", sid, "Old copy");
  writeTranscript(cfg + "/projects/" + key + "/" + other + ".jsonl", "/w/app", other, "No row yet");
  otherSession listed = row("claude", sid, "Old copy");
  listed.path = rowCopy;
  listed.Series = "lane-3";
  // The second tab has a transcript as well, but its kind is "pty". That is why the first two
  // rounds expect a single row.
  std::vector<tabFacts> tabs = {{.kind = "agent", .provider = "claude", .sid = sid, .cwd = "/w/app", .cfg = cfg},
                                {.kind = "pty", .provider = "claude", .sid = other, .cwd = "/w/app", .cfg = cfg}};

  // The row's own copy is newer: it stays as it is.
  fs::last_write_time(rowCopy, fs::last_write_time(tabCopy) + std::chrono::seconds(5));
  auto rows = tabNewestCopies({listed}, tabs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, rowCopy);
  EXPECT_EQ(rows[0].Title, "Old copy");

  // The tab's copy is newer: a fresh row from it, with the old row's series and its activity.
  fs::last_write_time(rowCopy, fs::last_write_time(tabCopy) - std::chrono::seconds(5));
  rows = tabNewestCopies({listed}, tabs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, tabCopy);
  EXPECT_EQ(rows[0].Title, "Fix the tab copy");
  EXPECT_EQ(rows[0].Series, "lane-3");
  EXPECT_EQ(rows[0].Activity, "working");

  // A Claude agent tab whose session has no row gets one; other tabs give none.
  tabs[1].kind = "agent";
  // With no rows passed in, both tabs get a row, in the order of the tabs.
  rows = tabNewestCopies({}, tabs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ID, other);
  EXPECT_EQ(rows[1].Title, "No row yet");
}

}  // namespace
}  // namespace vxm
