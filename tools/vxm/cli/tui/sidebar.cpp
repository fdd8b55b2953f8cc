// The sidebar's rows, rebuilt whole from the state after every change, and the short time texts
// it shows. The selection survives a rebuild by its row's key.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "app.h"

namespace vxm {

namespace {

using wall = std::chrono::system_clock;

// Turns the application's sessions, people, mail and calendar into one flat list of sidebar rows.
// buildSide() does the main work: it takes the sessions from visibleSessions(), links them to
// their parents, lets emitTree() flatten each tree, adds the other sections and replaces rows. It
// notes the selected row's key before the replacement and looks it up afterwards. moveSide() walks
// the finished rows, and toggleFold() changes the saved folds and builds again. The time helpers
// work in the local time zone.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Both tables follow std::tm: tm_mon 0 is January and tm_wday 0 is Sunday.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::tm local(wall::time_point t) {
  std::time_t s = wall::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

wall::time_point midnight(std::tm tm) {
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether summer time holds at midnight; on the day of a change, the
  // flag taken from a later hour could be wrong.
  tm.tm_isdst = -1;
  return wall::from_time_t(std::mktime(&tm));
}

}  // namespace

// Takes exactly YYYY-MM-DD. Length and digits are checked before stoi, which therefore can't
// throw. tm may already be filled when the answer is false, so use it only on true.
bool readDate(const std::string& s, std::tm& tm) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  tm = std::tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(8, 2));
  return tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31;
}

namespace {

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Headings have no id, so their key is kind and section: one heading for each section.
sideRow heading(const std::string& section, const std::string& label, std::string right, bool folded) {
  sideRow r;
  r.kind = sideHeader;
  r.section = section;
  r.label = label;
  r.right = std::move(right);
  r.folded = folded;
  r.glyph = folded ? "\u25b8" : "\u25be";
  return r;
}

sideRow plain(sideKind kind, const std::string& section, const std::string& label) {
  sideRow r;
  r.kind = kind;
  r.section = section;
  r.label = label;
  r.rails = "  ";
  return r;
}

}  // namespace

// Rounds down: 59 seconds is "now", 119 is "1m", 7200 is "2h". From seven days on it gives month
// and day. A time still to come gives a negative difference and also reads "now"; zero or less
// means no time and gives an empty text.
std::string ago(wall::time_point now, double seconds) {
  if (seconds <= 0) return {};
  auto t = wall::from_time_t(static_cast<std::time_t>(seconds));
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  if (d < 60) return "now";
  if (d < 3600) return fmt::format("{}m", d / 60);
  if (d < 86400) return fmt::format("{}h", d / 3600);
  if (d < 7 * 86400) return fmt::format("{}d", d / 86400);
  std::tm tm = local(t);
  return fmt::format("{} {}", kMonths[tm.tm_mon], tm.tm_mday);
}

wall::time_point dayStart(wall::time_point t) { return midnight(local(t)); }

// All-day events, and those without a start, count from local midnight of their date; if the date
// can't be read, Start is used after all.
wall::time_point eventTime(const tuiCalEvent& e) {
  std::tm tm{};
  if ((e.AllDay || e.Start == 0) && readDate(e.Date, tm)) return midnight(tm);
  // The clock counts nanoseconds: a start centuries away is held at the clock's edge.
  constexpr int64_t kFar = int64_t{9'000'000'000};
  return wall::from_time_t(static_cast<std::time_t>(std::clamp(e.Start, -kFar, kFar)));
}

// Each time is worked out once, not at every comparison. The pointers lead into list, which stays
// unchanged meanwhile, and events at the same time keep their order.
std::vector<tuiCalEvent> sortedEvents(const std::vector<tuiCalEvent>& list) {
  std::vector<std::pair<wall::time_point, const tuiCalEvent*>> keyed;
  keyed.reserve(list.size());
  for (const auto& e : list) keyed.emplace_back(eventTime(e), &e);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<tuiCalEvent> out;
  out.reserve(list.size());
  for (const auto& [t, e] : keyed) out.push_back(*e);
  return out;
}

// Gives "today 09:05" or "Tue 14:30"; events without a clock time get the day alone.
std::string eventWhen(wall::time_point now, const tuiCalEvent& e) {
  wall::time_point t = eventTime(e);
  std::tm tm = local(t);
  std::string out = dayStart(t) == dayStart(now) ? "today" : kDays[tm.tm_wday];
  if (!e.AllDay && e.Start != 0) out += fmt::format(" {:02}:{:02}", tm.tm_hour, tm.tm_min);
  return out;
}

// The label is left out, so a renamed chat keeps the selection. Settings and Quit share a section
// and have no id; their kind tells them apart.
std::string rowKey(const sideRow& r) { return fmt::format("{}/{}/{}", static_cast<int>(r.kind), r.section, r.id); }

// Removing takes out every copy, so a doubled entry is off after one toggle.
void toggleStr(std::vector<std::string>& list, const std::string& s) {
  if (has(list, s)) std::erase(list, s);
  else list.push_back(s);
}

bool hasStr(const std::vector<std::string>& list, const std::string& s) { return has(list, s); }

void removeStr(std::vector<std::string>& list, const std::string& s) { std::erase(list, s); }

// The user's own name wins, then the title, then the session's name: "agent:lint" shows as "lint".
// buildSide() tests for the "chat " prefix made here, so change both together.
std::string tuiApp::sessionName(const tuiSession& s) const {
  if (auto it = prefs.Names.find(s.ID); it != prefs.Names.end() && !it->second.empty()) return it->second;
  if (!s.Title.empty()) return s.Title;
  if (s.Name.empty() || s.Name == "main") return "chat " + s.ID;
  if (s.Name.size() > 5 && s.Name.starts_with("agent:")) return s.Name.substr(6);
  return s.Name;
}

std::vector<tuiSession> tuiApp::visibleSessions() const {
  // Taken from all sessions, so an agent whose parent is itself hidden as empty still passes the
  // test below.
  std::set<std::string> ids;
  for (const auto& s : sessions) ids.insert(s.ID);
  std::set<std::string> open;
  for (const auto& t : tabs)
    if (t.kind == tabChat && !t.id.empty()) open.insert(t.id);
  std::vector<tuiSession> out;
  for (const auto& s : sessions) {
    if (s.Name.starts_with("agent:") && (s.Parent.empty() || !ids.count(s.Parent))) continue;
    // A chat nobody has used yet is hidden unless a tab has it open.
    bool empty = s.Turns <= 0 && s.Title.empty() && s.Termq <= 0 && s.State != "busy";
    if (empty && !open.count(s.ID)) continue;
    out.push_back(s);
  }
  // Latest first. Children are gathered in this order too, so it holds at each level of the trees.
  std::stable_sort(out.begin(), out.end(), [](const tuiSession& a, const tuiSession& b) { return a.Last > b.Last; });
  return out;
}

// Adds the session's row and then, unless it is folded, its children, depth first. prefix holds
// the rails of the levels above, and last picks the corner or the tee.
void tuiApp::emitTree(std::vector<sideRow>& out, const tuiSession& s, const std::string& section,
                      const std::string& prefix, bool last, int depth,
                      std::map<std::string, std::vector<const tuiSession*>>& kids,
                      std::map<std::string, bool>& listed) {
  // Each session gets one row at most, whichever section reaches it first; this also ends any
  // recursion.
  if (listed[s.ID]) return;
  listed[s.ID] = true;
  // For a leaf this adds an empty list to the map; a std::map keeps its references valid when
  // entries are added.
  const auto& children = kids[s.ID];
  sideRow r;
  r.kind = sideSession;
  r.section = section;
  r.id = s.ID;
  r.label = sessionName(s);
  r.right = ago(now(), s.Last);
  r.kids = static_cast<int64_t>(children.size());
  r.folded = has(prefs.Collapsed, s.ID);
  r.busy = s.State == "busy";
  r.strong = !children.empty();
  if (depth == 0) {
    r.rails = "  ";
    if (!children.empty()) r.glyph = r.folded ? "\u25b8" : "\u25be";
  } else {
    r.rails = prefix + (last ? "\u2514\u2500 " : "\u251c\u2500 ");
  }
  // Read now, because r is moved away on the next line.
  bool folded = r.folded;
  out.push_back(std::move(r));
  if (folded) return;
  // Copied: emitting the children may look up other entries of the map.
  std::vector<const tuiSession*> list = children;
  for (size_t i = 0; i < list.size(); i++) {
    bool lastKid = i + 1 == list.size();
    // Below a first-level child with siblings after it, the prefix is two spaces, a bar and two
    // spaces; below the last child, five spaces, so the bar ends with its branch.
    std::string pre = depth == 0 ? "  " : prefix + (last ? "   " : "\u2502  ");
    emitTree(out, *list[i], section, pre, lastKid, depth + 1, kids, listed);
  }
}

// Must run after any change to what it reads, since rows holds copies. The tree maps point into
// vis, which must not change until the rows are made.
void tuiApp::buildSide() {
  // Must come before rows is replaced. With no valid selection, the key noted earlier stays.
  if (sideSel >= 0 && sideSel < static_cast<int64_t>(rows.size())) sideFocus = rowKey(rows[sideSel]);
  std::vector<tuiSession> vis = visibleSessions();
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < vis.size(); i++) at.emplace(vis[i].ID, i);
  // -1 puts a session at the top level: it has no parent, names itself, or its parent isn't
  // visible.
  auto parentOf = [&](size_t i) -> long {
    const tuiSession& s = vis[i];
    if (s.Parent.empty() || s.Parent == s.ID) return -1;
    auto it = at.find(s.Parent);
    return it == at.end() ? -1 : static_cast<long>(it->second);
  };
  // Sessions whose parents lead round in a loop have no top to hang from: they are listed at
  // the top level rather than lost.
  enum { unknown, walking, chained, looped };
  // walking marks the path being followed, looped the members of a loop, and chained those that
  // lead to a top or merely into a loop.
  std::vector<int> state(vis.size(), unknown);
  for (size_t i = 0; i < vis.size(); i++) {
    std::vector<size_t> path;
    long j = static_cast<long>(i);
    while (j >= 0 && state[j] == unknown) {
      state[j] = walking;
      path.push_back(static_cast<size_t>(j));
      j = parentOf(static_cast<size_t>(j));
    }
    // Meeting a session of the current path closes a loop at j; meeting one settled earlier
    // doesn't.
    bool loop = j >= 0 && state[j] == walking;
    // Unwound from the end back to j. If A's parent is B, B's is C and C's is B, the path is A, B,
    // C and j is B: C and B become looped, A chained.
    for (size_t k = path.size(); k-- > 0;) {
      if (loop) state[path[k]] = looped;
      else state[path[k]] = chained;
      if (loop && static_cast<long>(path[k]) == j) loop = false;
    }
  }
  std::map<std::string, std::vector<const tuiSession*>> kids;
  std::vector<const tuiSession*> top;
  for (size_t i = 0; i < vis.size(); i++) {
    long p = parentOf(i);
    // The link is cut only between two members of a loop. In that example B and C go to the top
    // level, and A still hangs under B.
    if (p >= 0 && !(state[i] == looped && state[p] == looped)) kids[vis[p].ID].push_back(&vis[i]);
    else top.push_back(&vis[i]);
  }
  // Only top-level sessions are sorted; children stay with their parent even if pinned or archived
  // themselves. Archived wins over pinned.
  std::vector<const tuiSession*> pinned, chats, archived;
  for (const tuiSession* s : top) {
    if (has(prefs.Archived, s->ID)) archived.push_back(s);
    else if (has(prefs.Pins, s->ID)) pinned.push_back(s);
    else chats.push_back(s);
  }

  std::vector<sideRow> out;
  std::map<std::string, bool> listed;
  // count() comes first so that asking adds no entry; a section not in the map is open.
  auto folded = [&](const char* section) { return sideFold.count(section) && sideFold[section]; };
  auto trees = [&](const std::vector<const tuiSession*>& list, const char* section) {
    for (const tuiSession* s : list) emitTree(out, *s, section, "", false, 0, kids, listed);
  };
  if (!pinned.empty()) {
    out.push_back(heading("pinned", "PINNED", "", folded("pinned")));
    if (!folded("pinned")) trees(pinned, "pinned");
  }
  out.push_back(heading("sessions", "CHATS", "", folded("sessions")));
  if (!folded("sessions")) {
    sideRow n = plain(sideNew, "sessions", "New chat");
    n.glyph = "+";
    out.push_back(n);
    trees(chats, "sessions");
    // An error is noted only when there are no sessions at all to show, and the selection passes
    // over it.
    if (!loadErr.empty() && sessions.empty()) {
      sideRow note = plain(sideNote, "sessions", loadErr);
      note.faint = true;
      note.selectOK = false;
      out.push_back(note);
    }
  }
  if (!archived.empty()) {
    out.push_back(heading("archived", "ARCHIVED", std::to_string(archived.size()), folded("archived")));
    if (!folded("archived")) trees(archived, "archived");
  }
  if (!people.empty()) {
    int on = 0;
    bool more = false;
    // Counts everyone online, also those the list leaves out, so the heading stays right when
    // folded.
    for (const auto& p : people) {
      if (p.Online) on++;
      if (!p.Active || p.Waiting) more = true;
    }
    out.push_back(heading("people", "PEOPLE", on ? std::to_string(on) + " on" : "", folded("people")));
    if (!folded("people")) {
      for (const auto& p : people) {
        // Inactive and waiting people show only with peopleAll on; waiting ones can't be selected
        // even then.
        if (!peopleAll && (!p.Active || p.Waiting)) continue;
        sideRow r;
        r.kind = sidePerson;
        r.section = "people";
        r.id = p.ID;
        r.label = p.Name.empty() ? p.Handle : p.Name;
        r.glyph = p.Online ? "\u25cf" : "\u25cb";
        r.busy = p.Online;
        r.faint = p.Waiting || !p.Online;
        r.selectOK = !p.Waiting;
        out.push_back(std::move(r));
      }
      // Depends on the people alone, so the row stays when peopleAll is on.
      if (more) {
        sideRow r = plain(sideMore, "people", "[...]");
        r.faint = true;
        out.push_back(r);
      }
    }
  }
  if (mailOn) {
    // Counts the whole inbox, though at most five threads are listed.
    int unread = 0;
    for (const auto& t : inbox)
      if (t.Unread) unread++;
    std::string count = unread ? std::to_string(unread) : "";
    out.push_back(heading("mail", "MAIL", count, folded("mail")));
    if (!folded("mail")) {
      // Has no id, which keeps its key apart from the threads of the same kind.
      sideRow box = plain(sideMail, "mail", "Inbox");
      box.right = count;
      out.push_back(box);
      for (size_t i = 0; i < inbox.size() && i < 5; i++) {
        const auto& t = inbox[i];
        sideRow r = plain(sideMail, "mail", t.Subject.empty() ? "(no subject)" : t.Subject);
        r.id = t.ID;
        r.right = ago(now(), static_cast<double>(t.At));
        r.strong = t.Unread;
        r.faint = !t.Unread;
        out.push_back(std::move(r));
      }
    }
  }
  out.push_back(heading("calendar", "CALENDAR", "", folded("calendar")));
  if (!folded("calendar")) {
    out.push_back(plain(sideCal, "calendar", "This month"));
    // Sorted before the cut, so the six shown are the earliest.
    auto events = sortedEvents(cal);
    for (size_t i = 0; i < events.size() && i < 6; i++) {
      sideRow r = plain(sideCal, "calendar", events[i].Title);
      r.id = events[i].Key;
      r.right = eventWhen(now(), events[i]);
      out.push_back(std::move(r));
    }
  }
  out.push_back(plain(sideSettings, "app", "Settings"));
  out.push_back(plain(sideQuit, "app", "Quit"));
  rows = std::move(out);

  for (auto& t : tabs) {
    if (t.kind != tabChat || t.id.empty()) continue;
    for (const auto& s : sessions)
      if (s.ID == t.id) {
        std::string name = sessionName(s);
        // The made-up "chat " name never replaces the title a tab already has.
        if (!name.starts_with("chat ")) t.title = name;
      }
  }

  // A row that is gone, or inside a fold, hands the selection to New chat; with CHATS folded there
  // is no such row, and the first one is taken.
  sideSel = -1;
  for (size_t i = 0; i < rows.size(); i++)
    if (rowKey(rows[i]) == sideFocus) sideSel = static_cast<int64_t>(i);
  if (sideSel < 0) {
    for (size_t i = 0; i < rows.size() && sideSel < 0; i++)
      if (rows[i].kind == sideNew) sideSel = static_cast<int64_t>(i);
    if (sideSel < 0) sideSel = 0;
  }
}

// Goes to the next selectable row in the direction of step, or stays put at the end. step must not
// be 0, or the loop may never finish. The key is noted along with the index, so the next build
// finds the row again.
void tuiApp::moveSide(int step) {
  int64_t n = static_cast<int64_t>(rows.size());
  for (int64_t i = sideSel + step; i >= 0 && i < n; i += step) {
    if (!rows[i].selectOK) continue;
    sideSel = i;
    sideFocus = rowKey(rows[i]);
    return;
  }
}

// For sessions only: sections keep their folds in sideFold. The list is changed first, because
// both the save and the rebuild read it.
void tuiApp::toggleFold(const std::string& id) {
  toggleStr(prefs.Collapsed, id);
  savePrefs();
  buildSide();
}

// Below 60 columns the sidebar hides without touching the switch, so it returns when the terminal
// grows.
bool tuiApp::showSidebar() const { return cfg.Sidebar && scr.w >= 60; }

}  // namespace vxm
