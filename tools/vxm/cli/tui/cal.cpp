// The calendar tab: one month's events as an agenda, a block per day, paged a month at a time.
#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "views.h"

namespace vxm {

namespace {

// Indexed by month from 0 to 11, as in tm_mon.
const char* const kFullMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// An event's time in seconds: local midnight of its date when it has no start time of its own
// (and the date reads), else its start.
int64_t eventSecond(const tuiCalEvent& e) {
  std::tm tm{};
  if ((e.AllDay || e.Start == 0) && readDate(e.Date, tm)) {
    // Lets mktime work out whether summer time applies on that date; a fixed 0 would put midnight
    // an hour off for half the year in many zones.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t != static_cast<std::time_t>(-1)) return t;
  }
  return e.Start;
}

// The local day of a second as a number that orders days, and its header; false past what the
// calendar can hold.
bool localDay(int64_t sec, int64_t& day, std::tm& tm) {
  std::time_t t = static_cast<std::time_t>(sec);
  if (!localtime_r(&t, &tm)) return false;
  // A day of the month is at most 31, so steps of 32 keep months apart: 30 November 2023 gives
  // 47582 and 1 December 47585. The numbers order days and tell them apart, but their difference
  // is not a count of days.
  day = (static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon) * 32 + tm.tm_mday;
  return true;
}

std::string hhmm(int64_t sec) {
  std::tm tm{};
  int64_t day = 0;
  if (!localDay(sec, day, tm)) return "--:--";
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::chrono::system_clock::time_point monthStart(int64_t year, int mon) {
  std::tm tm{};
  // tm_year counts from 1900. The clamp keeps the cast to int in range however far the user pages.
  tm.tm_year = static_cast<int>(std::clamp<int64_t>(year - 1900, -1900, 8000));
  // mon may be 12, as load() passes mon + 1 for the end of December; mktime turns that into
  // January of the next year.
  tm.tm_mon = mon;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

std::vector<sline> agendaLines(const tuiPal& p, const std::vector<tuiCalEvent>& events, int64_t today) {
  std::vector<std::pair<int64_t, const tuiCalEvent*>> keyed;
  for (const auto& e : events) keyed.emplace_back(eventSecond(e), &e);
  // All-day events carry local midnight and so lead their day. The stable sort keeps events of the
  // same second in the order they came.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  // Days in order; an event whose time the calendar cannot hold is left out.
  std::map<int64_t, std::pair<std::tm, std::vector<std::pair<int64_t, const tuiCalEvent*>>>> days;
  for (const auto& k : keyed) {
    int64_t day = 0;
    std::tm tm{};
    if (!localDay(k.first, day, tm)) continue;
    auto& slot = days[day];
    slot.first = tm;
    slot.second.push_back(k);
  }
  int64_t todayKey = 0;
  std::tm todayTm{};
  bool hasToday = localDay(today, todayKey, todayTm);
  std::vector<sline> out;
  for (const auto& [key, day] : days) {
    const std::tm& tm = day.first;
    std::string head = fmt::format("{} {} {}", kDayNames[tm.tm_wday], kMonthNames[tm.tm_mon], tm.tm_mday);
    if (hasToday && key == todayKey) out.push_back({{{head + "  today", {p.acc, 0, attrBold}}}, 0});
    else out.push_back({{{head, {p.hd, 0, attrBold}}}, 0});
    for (size_t i = 0; i < day.second.size(); i++) {
      const tuiCalEvent& e = *day.second[i].second;
      std::string when = "all day";
      if (!e.AllDay && e.Start != 0) {
        when = hhmm(e.Start);
        // An end that is missing or not after the start leaves the start time alone.
        if (e.End > e.Start) when += "\u2013" + hhmm(e.End);
      }
      // Padded to 12 characters, counted as the terminal shows them.
      when += std::string(static_cast<size_t>(std::max(12 - strWidth(when), 0)), ' ');
      sline l;
      l.segs.push_back({i + 1 < day.second.size() ? "\u251c\u2500 " : "\u2514\u2500 ", {p.rule, 0, 0}});
      l.segs.push_back({when, {p.dim, 0, 0}});
      l.segs.push_back({e.Title, {p.fg, 0, 0}});
      if (!e.Place.empty()) l.segs.push_back({"  " + e.Place, {p.dim, 0, attrItalic}});
      out.push_back(std::move(l));
    }
    out.push_back({});
  }
  return out;
}

void calView::load() {
  // Numbers the request. After two quick page turns the answers may arrive in either order, and
  // only the one whose number is still the latest is taken.
  uint64_t seq = ++loads_;
  auto from = monthStart(year, mon), to = monthStart(year, mon + 1);
  // Weak, so that a pending request does not keep a closed tab's view alive; the answer is then
  // dropped when lock() gives null.
  std::weak_ptr<calView> self = weak_from_this();
  // The request itself uses only the back end and copied values. The view is touched in the
  // returned action alone.
  a.async([self, seq, from, to, &b = a.b](const base::Context& c) -> tuiAction {
    auto r = b.Calendar(c, from, to);
    return [self, seq, r = std::move(r)]() mutable {
      auto v = self.lock();
      // A month no longer shown: its events are not this month's.
      if (v && seq == v->loads_) v->loaded(std::move(r));
    };
  });
}

// A failure keeps the old events, but lines() shows the error in their place. Either way the
// version goes up, or the cached lines would stay on screen.
void calView::loaded(base::Result<std::vector<tuiCalEvent>> r) {
  if (!r) {
    err = r.error().text();
  } else {
    err.clear();
    events = std::move(*r);
    scroll = 0;
  }
  version_++;
}

void calView::page(int step) {
  // One correction is enough for steps of up to a year: December is 11, plus 1 is 12, which
  // becomes 0 with the year raised.
  mon += step;
  if (mon < 0) {
    mon += 12;
    year--;
  } else if (mon > 11) {
    mon -= 12;
    year++;
  }
  load();
}

std::string calView::title() const { return fmt::format("{} {:04}", kFullMonths[mon], year); }

const std::vector<sline>& calView::lines() {
  const tuiPal& p = a.pal;
  int64_t today = std::chrono::system_clock::to_time_t(a.now());
  int64_t key = 0, was = 0;
  std::tm tm{};
  // The heading marked "today" goes stale at midnight even when no event changed, so the local day
  // of the last build is compared as well.
  bool dayChanged = localDay(today, key, tm) && (!localDay(today_, was, tm) || key != was);
  if (!dayChanged && !cache_.stale(0, p, version_)) return cache_.lines;
  today_ = today;
  if (!err.empty()) cache_.lines = {{{{"! " + err, {p.bad, 0, 0}}}, 0}};
  else cache_.lines = agendaLines(p, events, today);
  if (cache_.lines.empty()) cache_.lines = {{{{"Nothing on the calendar this month.", {p.dim, 0, attrItalic}}}, 0}};
  cache_.keep(0, p, version_);
  return cache_.lines;
}

bool calView::key(const tKey& k) {
  switch (k.k) {
    case keyEsc: return true;
    case keyUp:
    case keyWheelUp: scroll = std::max(scroll - 1, 0); break;
    case keyDown:
    // Runs past the end freely; draw() knows the height and pulls scroll back.
    case keyWheelDown: scroll++; break;
    case keyPgUp: scroll = std::max(scroll - 10, 0); break;
    case keyPgDn: scroll += 10; break;
    case keyLeft: page(-1); break;
    case keyRight: page(+1); break;
    default: break;
  }
  return false;
}

void calView::draw(int x, int y, int w, int h, bool) {
  const tuiPal& p = a.pal;
  std::string t = title();
  a.scr.text(x + 2, y, "\u2039 ", p.dim, p.bg, 0, 2);
  a.scr.text(x + 4, y, clip(t, w - 8), p.hd, p.bg, attrBold, std::max(w - 8, 0));
  a.scr.text(x + 5 + strWidth(t), y, " \u203a", p.dim, p.bg, 0, 2);
  a.scr.fill(x, y + 1, w, 1, 0x2500, {p.rule, p.bg, 0});
  const auto& ls = lines();
  int n = static_cast<int>(std::min<size_t>(ls.size(), 1 << 30));
  int rows = std::max(h - 2, 0);
  // The outer max comes last because n - rows is negative when everything fits, and scroll must
  // then be 0.
  scroll = std::max(std::min(scroll, n - rows), 0);
  // drawLines counts from the bottom: 50 lines in 20 rows at scroll 5 leave 25 below.
  int fromBottom = std::max(n - rows - scroll, 0);
  drawLines(a, ls, x + 2, y + 2, w - 4, rows, fromBottom);
}

std::string calView::hint() const { return "\u2191\u2193 scroll \u00b7 \u2190\u2192 month \u00b7 Esc back"; }

void tuiApp::openCal() {
  openSingleton(tabCal, "Calendar", [this] {
    auto v = std::make_shared<calView>(*this);
    std::time_t t = std::chrono::system_clock::to_time_t(now());
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
      v->year = tm.tm_year + 1900;
      v->mon = tm.tm_mon;
    }
    // Needs year and mon set, and must follow make_shared: in a constructor weak_from_this() would
    // still be empty and the answer would be lost.
    v->load();
    return v;
  });
}

}  // namespace vxm
